// The token transfer of the loading sequence with the files that the token fuzz target found
// faults with, over COM2 of the test-mode PC, where the loader accepts every request at once.
#define main miret_main
#include "miret.cpp"
#undef main

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "pc_test.h"

namespace {

std::string wire;
std::vector<std::string> requests;

void answer()
{
    wire += pc_test_sent(2);
    for (size_t cr; (cr = wire.find('\r')) != std::string::npos; wire.erase(0, cr + 1)) {
        requests.push_back(wire.substr(0, cr));
        pc_test_receive(2, "%R1P,0,0:0\r");
        pc_test_interrupts();
    }
}

struct TokenCase {
    const char *name;
    std::string file;
    std::vector<std::string> sent;  // tokens that went out
    long bells;                     // tokens counted as not accepted
};

void PrintTo(const TokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class TokenTransfer : public testing::TestWithParam<TokenCase> {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/miret-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        pc_test_start(0x0400);
        ASSERT_NE(COM_Open(2, 9600, 0x03), 0);
        send_lf = 0;
        debug_mode = 0;
        wire.clear();
        requests.clear();
        pc_test_on_idle(answer);
    }
    void TearDown() override
    {
        pc_test_on_idle(nullptr);
        COM_Close();
        unlink((dir + "/tokens.txt").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_P(TokenTransfer, OnlyWholeTokensGoOut)
{
    const TokenCase &c = GetParam();
    const std::string path = dir + "/tokens.txt";
    std::ofstream(path, std::ios::binary) << c.file;
    std::strcpy(request, "%R1Q,93:0,");

    testing::internal::CaptureStdout();
    transfer_file(path.c_str(), results[0]);
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> want;
    for (const std::string &token : c.sent)
        want.push_back("%R1Q,93:0" + token);
    EXPECT_EQ(requests, want);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), c.bells);
    EXPECT_NE(out.find("---------------------------------- done.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TokenTransfer,
    testing::Values(
        // A zero byte would end the request line inside the token.
        TokenCase{"ZeroByte", std::string("S1\0x S2\n", 8), {"S2"}, 1},
        TokenCase{"LongestAndTooLong",
                  std::string(1014, 'x') + " " + std::string(1015, 'y') + "\nz\n",
                  {std::string(1014, 'x'), "z"}, 1}),
    [](const testing::TestParamInfo<TokenCase> &info) { return std::string(info.param.name); });

}  // namespace
