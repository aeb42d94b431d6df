// Status reporting: the texts of interface responses and the busy indicator's cycle.
#include "bgndprg.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One table row: the response word handed to returncode, the value it must return and the exact
// text it must print. The upper 16 bits pick the class and the lower 16 carry the detail, so
// 0x0003000C is class 3 with status $000C.
struct Response {
    uint32_t response;
    int16_t result;
    const char *text;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its response in
// hex; its default would dump the raw bytes of the struct.
void PrintTo(const Response &r, std::ostream *os) {
    *os << std::hex << "0x" << r.response;
}

class Returncode : public testing::TestWithParam<Response> {};

TEST_P(Returncode, PrintsTheTextOfItsClass) {
    const Response &c = GetParam();
    testing::internal::CaptureStdout();
    int16_t result = returncode(c.response);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    EXPECT_EQ(result, c.result);
}

// Classes 1 to 4 return 1, while 5 and 7 return their own number and print nothing. In class 3 the
// cable bit 0x0004 wins over the power bit 0x0008: 0x000C reports the cable.
INSTANTIATE_TEST_SUITE_P(
    Table, Returncode,
    testing::Values(Response{0x00000000, 0, ""}, Response{0x0000FFFF, 0, ""},
                    Response{0x00010001, 1, "aborted.\n (BCM: Fault generated from MCU)"},
                    Response{0x00010000, 1, "aborted.\n (BCM: Fault generated from MCU)"},
                    Response{0x00020000, 1, "aborted.\n  (BCM: Fault port LPT1.)"},
                    Response{0x00020001, 1, "aborted.\n  (BCM: Fault port LPT2.)"},
                    Response{0x0003000C, 1, "aborted.\n  (BCM-Status: $000C Cable disconnected)."},
                    Response{0x00030004, 1, "aborted.\n  (BCM-Status: $0004 Cable disconnected)."},
                    Response{0x00030008, 1, "aborted.\n  (BCM-Status: $0008 Power failed)."},
                    Response{0x00030001, 1, "aborted.\n  (BCM-Status: $0001 Reset/Freeze failed)."},
                    Response{0x00030002, 1, "aborted.\n  (BCM-Status: $0002 Reset/Freeze failed)."},
                    Response{0x00030000, 1, "aborted.\n  (BCM-Status: $0000 Reset/Freeze failed)."},
                    Response{0x00040000, 1, "aborted.\n  (BCM: Fault response)."},
                    Response{0x00050000, 5, ""}, Response{0x00071234, 7, ""}));

// The indicator's state lives for the whole process, so one test walks its whole cycle
// from program start (this test binary calls PrintBusy nowhere else).
TEST(PrintBusy, MovesOnceIn11CallsThroughFourCharacters) {
    // 55 calls make five steps, at calls 11, 22, 33, 44 and 55. The fifth shows the first
    // character again, which proves the wrap.
    std::string steps;
    for (int call = 1; call <= 55; call++) {
        testing::internal::CaptureStdout();
        PrintBusy();
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        if (call % 11 != 0) {
            EXPECT_EQ(out, "") << "call " << call;
        } else {
            steps += out;
        }
    }
    EXPECT_EQ(steps, "-\b\\\b|\b/\b-\b");
}

}  // namespace
