// The line exchange against the tests' PC (pc_test.h): wire bytes of requests, the CR/LF rules of
// replies, keyboard abort, spinner, time limit, trace and dump texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "comport.h"
#include "line.h"
#include "pc.h"
#include "pc_test.h"

namespace {

// The line module keeps its settings and the spinner position in globals that outlive a test, so
// each test starts from the same values with port 2 open. A test that needs LF, tracing or a time
// limit sets it itself.
class Line : public ::testing::Test {
protected:
    void SetUp() override {
        pc_test_start(0x0400);
        ASSERT_NE(COM_Open(2, 9600, 0x03), 0);
        send_lf = 0;
        debug_mode = 0;
        spin_index = 0;
        LINE_SetTimeout(0);
    }
    void TearDown() override {
        COM_Close();
        // Idle hooks capture locals of the test body by reference, so none may stay installed once
        // that body has returned.
        pc_test_on_idle(nullptr);
        LINE_SetTimeout(0);
        debug_mode = 0;
    }
    // Runs the interrupts at once, so the bytes already count as waiting in COM_Count when this
    // returns.
    void arrive(const std::string& bytes) {
        pc_test_receive(2, bytes);
        pc_test_interrupts();
    }
    // Standard output of f.
    template <class F>
    std::string printed(F f) {
        // Text still buffered from before would otherwise land in the capture.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Line, RequestEndsWithCrAndLfOnlyWhenAsked) {
    send_lf = 1;
    LINE_Send("c");
    EXPECT_EQ(pc_test_sent(2), "c\r\n");
    send_lf = 0;
    LINE_Send("c");
    // Reading the sent bytes also empties the record: the earlier "c\r\n" does not show up here
    // again.
    EXPECT_EQ(pc_test_sent(2), "c\r");
    LINE_Send("%R1Q,93:0S1130000");
    EXPECT_EQ(pc_test_sent(2), "%R1Q,93:0S1130000\r");
}

struct ReplyCase {
    int16_t lf;
    std::string bytes;
    std::string reply;
    uint16_t left;  // bytes still waiting afterwards
    // Lets gtest print a failing case as readable text.
    friend std::ostream& operator<<(std::ostream& o, const ReplyCase& c) {
        return o << "send_lf " << c.lf << " reply " << c.reply;
    }
};

class ReplyRules : public Line, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyRules, LineEndAndStoredText) {
    const ReplyCase& c = GetParam();
    send_lf = c.lf;
    arrive(c.bytes);
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_OK);
    EXPECT_EQ(std::string(reply), c.reply);
    EXPECT_EQ(COM_Count(), c.left);
}

// With send_lf set only LF ends a reply and CR is dropped, so "A\rB\n" gives "AB". With send_lf
// clear either one ends it, so "AB\r\n" stops at the CR and leaves one byte, the LF, waiting.
INSTANTIATE_TEST_SUITE_P(
    CrLf, ReplyRules,
    ::testing::Values(ReplyCase{1, "?\r\n", "?", 0}, ReplyCase{1, "A\rB\n", "AB", 0},
                      ReplyCase{1, "\n", "", 0}, ReplyCase{1, "x\ny\n", "x", 2},
                      ReplyCase{0, "AB\r", "AB", 0}, ReplyCase{0, "AB\r\n", "AB", 1},
                      ReplyCase{0, "AB\n", "AB", 0}, ReplyCase{0, "\n", "", 0},
                      ReplyCase{0, "%R1P,0,0\r", "%R1P,0,0", 0}));

TEST_F(Line, LfLeftAfterCrGivesEmptyNextReply) {
    arrive("AB\r\n");
    LINE_Receive(reply, 0, 0);
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_OK);
    EXPECT_EQ(std::string(reply), "");
}

TEST_F(Line, LongReplyKeepsFirst511Characters) {
    std::string line(600, 'A');
    // The digits straddle the cut: they fill positions 505 to 514, so the stored text ends in
    // "012345". The rest is read up to the CR and dropped, which is why "next" then arrives whole.
    line.replace(505, 10, "0123456789");
    arrive(line + "\r");
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_OK);
    EXPECT_EQ(std::string(reply), line.substr(0, 511));
    arrive("next\r");
    LINE_Receive(reply, 0, 0);
    EXPECT_EQ(std::string(reply), "next");
}

TEST_F(Line, WaitingKeyBreaksOffBeforeAnyByte) {
    arrive("?\r\n");
    pc_test_press("k");
    // The keyboard is looked at before the port: all three bytes stay waiting and the key is not
    // consumed.
    EXPECT_EQ(LINE_Receive(reply, 1, 1), LINE_KEY);
    EXPECT_EQ(std::string(reply), "");
    EXPECT_EQ(COM_Count(), 3);
    EXPECT_TRUE(pc_kbhit());  // left for the caller
    EXPECT_EQ(pc_getch(), 'k');
}

TEST_F(Line, KeyDuringTheWaitKeepsWhatArrived) {
    int polls = 0;
    pc_test_on_idle([&] {
        if (++polls == 3) pc_test_press(" ");
    });
    arrive("par");
    EXPECT_EQ(LINE_Receive(reply, 0, 1), LINE_KEY);
    // A key press keeps the partial text, whereas running out of time empties it.
    EXPECT_EQ(std::string(reply), "par");
}

TEST_F(Line, KeyIgnoredWithoutKeyboardAbort) {
    pc_test_press("k");
    arrive("ok\r");
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_OK);
    EXPECT_EQ(std::string(reply), "ok");
}

TEST_F(Line, SpinnerFramesRunModuloFive) {
    int polls = 0;
    pc_test_on_idle([&] {
        if (++polls == 6) arrive("x\r");
    });
    std::string text = printed([] { LINE_Receive(reply, 1, 0); });
    // Six idle polls give six frames of a backspace and a character. The fifth character is NUL,
    // so the length 12 is passed explicitly, or the string would end there.
    EXPECT_EQ(text, std::string("\b-\b\\\b|\b/\b\0\b-", 12));
    EXPECT_EQ(spin_index, 1);  // kept modulo 5 before each use
}

TEST_F(Line, SpinnerIndexMovesWhenNotShown) {
    int polls = 0;
    pc_test_on_idle([&] {
        if (++polls == 7) arrive("x\r");
    });
    EXPECT_EQ(printed([] { LINE_Receive(reply, 0, 0); }), "");
    // Seven polls from 0 leave 7 modulo 5 = 2, and frame 2 is the '|' expected below.
    EXPECT_EQ(spin_index, 2);
    pc_test_on_idle([&] { arrive("y\r"); });
    EXPECT_EQ(printed([] { LINE_Receive(reply, 1, 0); }), "\b|");  // the cycle went on unseen
}

TEST_F(Line, TimeLimitEndsTheWaitWithEmptyReply) {
    LINE_SetTimeout(40);
    arrive("partial");
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_TIMEOUT);
    EXPECT_EQ(std::string(reply), "");
}

TEST_F(Line, TimeLimitHoldsAgainstEndlessBytes) {
    // A line that keeps sending without an end of line does not hold the wait either.
    LINE_SetTimeout(40);
    arrive(std::string(2000, 'x'));
    EXPECT_EQ(LINE_Receive(reply, 0, 0), LINE_TIMEOUT);
    // The wait ended with bytes still unread, so the limit is also checked while input is
    // available.
    EXPECT_GT(COM_Count(), 0);
}

TEST_F(Line, ExchangeSendsThenCollects) {
    // The reply is already waiting before the request goes out, so this also holds LINE_Exchange
    // to not discarding earlier input.
    arrive("%R1P,0,0\r");
    EXPECT_EQ(LINE_Exchange("%R1Q,90"), LINE_OK);
    EXPECT_EQ(pc_test_sent(2), "%R1Q,90\r");
    EXPECT_EQ(std::string(reply), "%R1P,0,0");
}

TEST_F(Line, TraceOfSendAndReceive) {
    debug_mode = 2;
    send_lf = 1;
    arrive("?\r\n");
    std::string text = printed([] {
        LINE_Send("c");
        LINE_Receive(reply, 0, 0);
    });
    // The trace writes the CR as the two characters "/r" and does not show the LF, although
    // send_lf is set.
    EXPECT_EQ(text, "\nOut :\t[c/r]\nIN :\t[?]");
}

TEST_F(Line, NoTraceWithoutBitOne) {
    // Value 1 sets only bit 0; tracing tests bit 1 (value 2), not just for nonzero.
    debug_mode = 1;
    arrive("?\r");
    EXPECT_EQ(printed([] { LINE_Exchange("c"); }), "");
}

TEST_F(Line, SecretTraceIsMasked) {
    debug_mode = 2;
    std::string text = printed([] { LINE_SendSecret("ABC/DEF"); });
    // One star for each of the seven characters; the bytes on the wire are unchanged.
    EXPECT_EQ(text, "\nOut :\t[*******/r]");
    EXPECT_EQ(pc_test_sent(2), "ABC/DEF\r");
}

struct DumpCase {
    std::string reply;
    std::string text;
    friend std::ostream& operator<<(std::ostream& o, const DumpCase& c) {
        return o << "reply " << c.reply;
    }
};

class Dump : public Line, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(Dump, HeadItemsTail) {
    // Fills the global reply directly, so the dump is tested without any exchange.
    std::snprintf(reply, sizeof reply, "%s", GetParam().reply.c_str());
    EXPECT_EQ(printed([] { LINE_Dump("c"); }), GetParam().text);
}

// Each character is followed by its code, and a final 0 stands for the terminator, alone when the
// reply is empty. Codes are printed as signed char: 0xE9 is 233, shown as 233 - 256 = -23.
INSTANTIATE_TEST_SUITE_P(Texts, Dump,
                         ::testing::Values(DumpCase{"?", "\nOut :\t[c]\nIn :\t[?(63),0]\n"},
                                           DumpCase{"", "\nOut :\t[c]\nIn :\t[0]\n"},
                                           DumpCase{"RN", "\nOut :\t[c]\nIn :\t[R(82),N(78),0]\n"},
                                           DumpCase{"\xE9",
                                                    "\nOut :\t[c]\nIn :\t[\xE9(-23),0]\n"}));

}  // namespace
