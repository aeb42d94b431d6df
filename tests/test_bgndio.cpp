// bgndio against the simulated board: frames bit by bit, line check, stop, step, reset
// pulses, speed, port choice.
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

using Kind = sim::PortAccess::Kind;

namespace {

std::vector<uint8_t> control_writes(const std::vector<sim::PortAccess> &trace) {
    std::vector<uint8_t> values;
    for (const sim::PortAccess &a : trace)
        if (a.kind == Kind::ControlWrite) values.push_back(uint8_t(a.value));
    return values;
}

}  // namespace

TEST(BgndioFrame, SendsControlBitThenWordMsbFirst) {
    host::SimTarget &target = stopped_target();
    target.cable.set_trace(true);
    bdm_clock(0x1900);
    std::vector<int> expected = {0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bits_sent(target.cable.trace()), expected);
    EXPECT_EQ(target.counts().frames, 1u);
}

TEST(BgndioFrame, EveryBitTimeIsOneStatusReadAndThreeControlWrites) {
    host::SimTarget &target = stopped_target();
    target.cable.set_trace(true);
    bdm_clock(0x8001);  // first and last data bits 1

    const auto &t = target.cable.trace();
    // Line check: status, then control (powered target).
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0].kind, Kind::StatusRead);
    EXPECT_EQ(t[1].kind, Kind::ControlRead);
    // 17 bit times of: status read, clock write, wait, release write, wait, release write.
    ASSERT_EQ(t.size(), 2u + 17 * 6);
    std::vector<int> sent = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int bit = 0; bit < 17; ++bit) {
        const sim::PortAccess *p = &t[2 + bit * 6];
        uint8_t clock = sent[bit] ? 0x0D : 0x09, released = sent[bit] ? 0x0C : 0x08;
        EXPECT_EQ(p[0].kind, Kind::StatusRead) << "bit " << bit;
        EXPECT_EQ(p[1], (sim::PortAccess{Kind::ControlWrite, clock})) << "bit " << bit;
        EXPECT_EQ(p[2], (sim::PortAccess{Kind::Wait, 1})) << "bit " << bit;
        EXPECT_EQ(p[3], (sim::PortAccess{Kind::ControlWrite, released})) << "bit " << bit;
        EXPECT_EQ(p[4], (sim::PortAccess{Kind::Wait, 1})) << "bit " << bit;
        EXPECT_EQ(p[5], (sim::PortAccess{Kind::ControlWrite, released})) << "bit " << bit;
    }
    EXPECT_EQ(target.cable.control(), 0x0C);  // last bit sent was 1
}

TEST(BgndioFrame, AnswerIsTheTargetsStatusBitAndDataOneFrameLate) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    board.write8(sim::kRamBase, 0x5A);
    EXPECT_EQ(bdm_clock(0x1900), 0x0000FFFFu);  // answers the NOP of the stop
    EXPECT_EQ(bdm_clock(0x0010), 0x00010000u);  // the READ is acknowledged "not ready"
    EXPECT_EQ(bdm_clock(0x0000), 0x00010000u);
    EXPECT_EQ(bdm_clock(0x0000), 0x0000005Au);  // the byte
    EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu);  // the NOP that went with it
    EXPECT_EQ(target.cable.control(), 0x08);
}

TEST(BgndioFrame, SpeedSetsEveryPhaseAndWrapsAt65535) {
    struct Case {
        uint16_t speed;
        uint32_t units;
    };
    for (Case c : {Case{0, 1}, Case{5, 6}, Case{65534, 65535}, Case{65535, 65536}}) {
        host::SimTarget &target = fresh_target("", c.speed);
        bdm_stop();
        target.reset_counts();
        bdm_clock(0);
        EXPECT_EQ(target.counts().delay_units, 34u * c.units) << "speed " << c.speed;
    }
}

TEST(BgndioLines, FlagsByTargetState) {
    struct Case {
        const char *faults;
        bool stop;
        uint16_t flags;
    };
    const Case cases[] = {
        {"", true, 0x00},          // background mode
        {"", false, 0x01},         // running
        {"reset", true, 0x02},     // reset line held: read back
        {"nopower", false, 0x08},  // no power: FREEZE and reset not tested
        {"nopower,reset", false, 0x08},
        {"nocable", false, 0x0C},  // no cable senses no power either
    };
    for (const Case &c : cases) {
        host::SimTarget &target = fresh_target(c.faults);
        if (c.stop) bdm_stop();
        target.reset_counts();
        EXPECT_EQ(bdm_getstat(), c.flags) << c.faults;
        EXPECT_EQ(target.counts().control_reads, c.flags & 0x08 ? 0u : 1u) << c.faults;
    }
}

TEST(BgndioLines, FrameRefusedWithFlagsAndNothingClocked) {
    struct Case {
        const char *faults;
        uint32_t response;
    };
    for (Case c :
         {Case{"", 0x00030001}, Case{"nopower", 0x00030008}, Case{"nocable", 0x0003000C}}) {
        host::SimTarget &target = fresh_target(c.faults);  // running, or no target
        target.reset_counts();
        EXPECT_EQ(bdm_clock(0x0000), c.response) << c.faults;
        EXPECT_EQ(bdm_step(), c.response) << c.faults;
        EXPECT_EQ(bdm_clk(17), c.response) << c.faults;
        EXPECT_EQ(target.counts().control_writes, 0u) << c.faults;
        EXPECT_EQ(target.counts().data_writes, 0u) << c.faults;
    }
}

TEST(BgndioStop, RunningTargetGetsBreakpointThenNop) {
    host::SimTarget &target = fresh_target();
    sim::Board &board = target.board;
    target.cable.set_trace(true);
    EXPECT_EQ(bdm_stop(), 0x0000FFFFu);
    EXPECT_TRUE(board.in_background());
    std::vector<uint8_t> writes = control_writes(target.cable.trace());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], 0x09);  // breakpoint request, held into the frame
    EXPECT_EQ(writes.size(), 1u + 17 * 3);
    EXPECT_EQ(words_sent(target.cable.trace()), std::vector<uint16_t>{0x0000});
}

TEST(BgndioStop, TargetInBackgroundGetsOnlyTheNop) {
    host::SimTarget &target = stopped_target();
    target.cable.set_trace(true);
    EXPECT_EQ(bdm_stop(), 0x0000FFFFu);
    std::vector<uint8_t> writes = control_writes(target.cable.trace());
    EXPECT_EQ(writes.size(), 17u * 3);
    EXPECT_EQ(writes[0], 0x09);  // the frame's first clock, not a request
    EXPECT_EQ(target.cable.trace()[1].kind, Kind::StatusRead);  // straight into the line check
}

TEST(BgndioStop, NoFreezeGivesClass4After65535PollsAndReleasesTheLine) {
    host::SimTarget &target = fresh_target("nofreeze");
    target.reset_counts();
    EXPECT_EQ(bdm_stop(), 0x00040000u);
    EXPECT_EQ(target.counts().status_reads, 1u + 65535);
    EXPECT_EQ(target.counts().delay_units, 65535u);
    EXPECT_EQ(target.counts().control_writes, 2u);
    EXPECT_EQ(target.cable.control(), 0x08);
    EXPECT_EQ(target.counts().frames, 0u);
}

TEST(BgndioStep, LeavesStepLineActiveAndControlAtZero) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    board.write16(0x101000, 0x4E71);  // NOP
    board.cpu().pc = 0x101000;
    target.cable.set_trace(true);
    uint32_t response = bdm_step();
    EXPECT_EQ(response, 0x0000FFFFu);
    EXPECT_EQ(target.cable.control(), 0x00);
    EXPECT_EQ(words_sent(target.cable.trace()), std::vector<uint16_t>{0x0C00});
    // The 17th bit time ends with the write of 0x00: no wait, no repeated write after it.
    ASSERT_GE(target.cable.trace().size(), 2u);
    EXPECT_EQ(target.cable.trace().back(), (sim::PortAccess{Kind::ControlWrite, 0x00}));
    EXPECT_EQ(target.cable.trace()[target.cable.trace().size() - 2],
              (sim::PortAccess{Kind::Wait, 1}));
    EXPECT_EQ(control_writes(target.cable.trace()).size(), 16u * 3 + 2);
    // The target made one step and is back in background mode.
    EXPECT_TRUE(board.in_background());
    EXPECT_EQ(board.cpu().pc, 0x101002u);
    bdm_clock(0);
    EXPECT_EQ(target.cable.control(), 0x08);
}

TEST(BgndioReset, PulsesAndDataRegisterWrites) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    target.cable.set_trace(true);
    bdm_reset();
    EXPECT_FALSE(board.in_background());  // running after the release
    bdm_reset1();
    std::vector<sim::PortAccess> expected = {
        {Kind::ControlWrite, 0x0A}, {Kind::Wait, 65535},        {Kind::ControlWrite, 0x08},
        {Kind::DataWrite, 0x01},    {Kind::ControlWrite, 0x0A}, {Kind::Wait, 65535},
        {Kind::ControlWrite, 0x08}, {Kind::DataWrite, 0xFE},
    };
    EXPECT_EQ(target.cable.trace(), expected);
    EXPECT_EQ(target.cable.data(), 0xFE);
}

TEST(BgndioReset, ReleaseStartsTheTargetFromItsResetVector) {
    sim::Board &board = fresh_board();
    const uint8_t vector[8] = {0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00};
    std::copy(vector, vector + 8, board.flash().begin());
    board.flash()[0x400] = 0x60;  // BRA.S *: the target waits there
    board.flash()[0x401] = 0xFE;
    bdm_reset();
    // The SIM still drives RESET for its 512 clocks; the stop comes inside them.
    EXPECT_EQ(bdm_getstat(), BDM_STAT_RUNNING | BDM_STAT_RESET);
    EXPECT_EQ(bdm_stop(), 0x0000FFFFu);
    EXPECT_TRUE(board.bdm_enabled());
    EXPECT_EQ(board.cpu().ssp, 0x00100800u);
    EXPECT_EQ(board.cpu().a[7], 0x00100800u);
    EXPECT_EQ(board.cpu().pc, 0x00000400u);
}

// A host that lets the SIM's reset stretch pass before its stop finds the code running from
// the reset vector with background mode disabled: its BKPT takes the breakpoint exception
// (through the erased vector table, a double bus fault), as on a real board whose code turns
// its watchdog off (else the watchdog's reset 16 ms later would find BKPT still asserted).
TEST(BgndioReset, AStopAfterTheResetStretchFindsBackgroundModeDisabled) {
    sim::Board &board = fresh_board();
    const uint8_t code[] = {0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00};
    std::copy(code, code + 8, board.flash().begin());
    // MOVE.B #0,$FFFA21 (SYPCR: the watchdog off); BRA.S *
    const uint8_t loop[] = {0x13, 0xFC, 0x00, 0x00, 0x00, 0xFF, 0xFA, 0x21, 0x60, 0xFE};
    std::copy(loop, loop + sizeof loop, board.flash().begin() + 0x400);
    bdm_reset();
    lpt_wait(lpt_base(1), 400);  // 100 us, longer than 512 clocks at 8.39 MHz (61 us)
    EXPECT_EQ(bdm_getstat(), BDM_STAT_RUNNING);
    EXPECT_FALSE(board.bdm_enabled());
    EXPECT_EQ(bdm_stop(), 0x00040000u);
    EXPECT_FALSE(board.in_background());
}

TEST(BgndioClk, RawBitsEchoWhatCameIn24BitsEarlier) {
    host::SimTarget &target = stopped_target();
    target.cable.set_trace(true);
    // 17 raw bits are one NOP frame: the answer is the idle "complete".
    EXPECT_EQ(bdm_clk(17), 0x0000FFFFu);
    EXPECT_EQ(target.counts().frames, 1u);
    EXPECT_EQ(control_writes(target.cable.trace()).size(), 17u * 2);  // no repeated write
    // 41 bits: bits 25 to 41 send back bits 1 to 17 received (status 0, then 0xFFFF).
    target.cable.clear_trace();
    bdm_clk(41);
    std::vector<int> bits = bits_sent(target.cable.trace());
    ASSERT_EQ(bits.size(), 41u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(bits[i], 0) << i;
    EXPECT_EQ(bits[24], 0);
    for (int i = 25; i < 41; ++i) EXPECT_EQ(bits[i], 1) << i;
}

TEST(BgndioInit, OnlyTheLowestBitOfThePortIndexCounts) {
    lpt_release_all();
    setenv("KAVLO_LPT2", "/nonexistent/kavlo-test-parport", 1);
    host::SimTarget &target = fresh_target();
    sim::Board &board = target.board;
    target.reset_counts();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdm_init(2, 0), 0u);  // LPT1: the board
    EXPECT_EQ(target.counts().control_writes, 1u);
    EXPECT_EQ(target.cable.control(), 0x08);
    EXPECT_EQ(bdm_init(3, 0), 0x00020003u);  // LPT2: missing
    EXPECT_EQ(bdm_init(1, 0), 0x00020001u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent/kavlo-test-parport"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, once
    // The known port stays in use, untouched by the failed starts.
    EXPECT_EQ(target.counts().control_writes, 1u);
    bdm_stop();
    EXPECT_TRUE(board.in_background());
    unsetenv("KAVLO_LPT2");
}

// ---- batches on the parallel port ----

namespace {

BDM_FRAME frame(uint16_t cmd, uint8_t expect = BDM_EXPECT_ANY, uint16_t mask = 0,
                uint16_t value = 0) {
    return BDM_FRAME{cmd, expect, 0, mask, value};
}

// READ.W at the RAM, its completion poll (data), and a NOP closing it (complete).
std::vector<BDM_FRAME> read_word_batch(uint16_t want_mask = 0, uint16_t want = 0) {
    return {frame(0x1940), frame(0x0010, BDM_EXPECT_NOT_READY), frame(0x0000),
            frame(0x0000, BDM_EXPECT_DATA, want_mask, want), frame(0x0000, BDM_EXPECT_COMPLETE)};
}

}  // namespace

TEST(BgndioBatch, IsTheSameFramesAndPortAccessesAsSingleFrames) {
    std::vector<BDM_FRAME> frames = read_word_batch();
    host::SimTarget &one_target = stopped_target();
    sim::Board &one = one_target.board;
    one.write16(sim::kRamBase, 0x1234);
    one_target.cable.set_trace(true);
    std::vector<uint32_t> single;
    for (const BDM_FRAME &f : frames) single.push_back(bdm_clock(f.cmd));
    std::vector<sim::PortAccess> single_trace = one_target.cable.trace();

    host::SimTarget &two_target = stopped_target();
    sim::Board &two = two_target.board;
    two.write16(sim::kRamBase, 0x1234);
    two_target.cable.set_trace(true);
    std::vector<uint32_t> answers(frames.size());
    std::vector<uint16_t> status(frames.size());
    EXPECT_EQ(bdm_batch(frames.data(), uint32_t(frames.size()), answers.data(), status.data()),
              frames.size());
    EXPECT_EQ(answers, single);
    EXPECT_EQ(answers[3], 0x1234u);
    EXPECT_EQ(two_target.cable.trace(), single_trace) << "the same accesses, 70 per frame";
    EXPECT_EQ(two_target.counts().frames, frames.size());
    EXPECT_FALSE(bdm_batch_ran_ahead());
}

TEST(BgndioBatch, StopsAfterTheFirstAnswerThatIsNotWhatItHadToBe) {
    struct Case {
        const char *faults;
        uint16_t want_mask, want;  // the data the poll must bring
        uint32_t good;             // frames before the first unexpected answer
        uint32_t answer;           // its answer
        uint64_t frames;           // frames the target received
    };
    const Case cases[] = {
        {"", 0, 0, 5, 0, 5},                     // all as expected
        {"notready=2", 0, 0, 3, 0x00010000, 4},  // the poll still not ready
        {"", 0xFFFF, 0x4321, 3, 0x1234, 4},      // the data is not the data expected
        {"nopower", 0, 0, 0, 0x00030008, 0},     // the line check fails: nothing clocked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        host::SimTarget &target = c.frames == 0 ? fresh_target(c.faults) : stopped_target(c.faults);
        sim::Board &board = target.board;
        board.write16(sim::kRamBase, 0x1234);
        target.reset_counts();
        std::vector<BDM_FRAME> frames = read_word_batch(c.want_mask, c.want);
        std::vector<uint32_t> answers(frames.size(), 0xDEAD);
        std::vector<uint16_t> status(frames.size(), 0xDEAD);
        uint32_t good =
            bdm_batch(frames.data(), uint32_t(frames.size()), answers.data(), status.data());
        EXPECT_EQ(good, c.good);
        if (good < frames.size()) {
            EXPECT_EQ(answers[good], c.answer);
            if (good + 1 < frames.size()) {
                EXPECT_EQ(answers[good + 1], 0xDEADu) << "not sent";
            }
        }
        EXPECT_EQ(target.counts().frames, c.frames);
    }
}

TEST(BgndioBatch, ResyncSendsNopsUntilCommandComplete) {
    host::SimTarget &target = stopped_target("notready=3");
    sim::Board &board = target.board;
    board.write16(sim::kRamBase, 0x1234);
    bdm_clock(0x1940);
    bdm_clock(0x0010);
    bdm_clock(0x0000);  // the read now answers not ready three times, then the data
    target.reset_counts();
    EXPECT_EQ(bdm_resync(100), 0x0000FFFFu);
    EXPECT_EQ(target.counts().frames, 5u) << "3 not ready, the data, then complete";
    EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu);
}
