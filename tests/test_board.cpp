// The simulated board itself: its fault list, memory map, pins, serial protocol and time.
// Frames are clocked by the real bgndio/bgndcom over the sim port.
#include "bgndcom.h"
#include "faults.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

// ---- fault list ----

TEST(BoardFaults, AcceptedLists) {
    sim::Board board("nopower, stuck=0x10,buffer=256,,notready=0");
    sim::BoardProbe probe{board};
    EXPECT_TRUE(probe.faults().has("nopower"));
    EXPECT_TRUE(probe.faults().has("stuck"));
    EXPECT_FALSE(probe.faults().has("erase"));
    EXPECT_EQ(probe.faults().value("stuck"), std::optional<std::string>("0x10"));
    EXPECT_EQ(probe.faults().number("stuck"), std::optional<uint32_t>(16));
    EXPECT_EQ(probe.faults().number("buffer"), std::optional<uint32_t>(256));
    EXPECT_EQ(probe.faults().value("nopower"), std::nullopt);
    EXPECT_EQ(probe.faults().value("erase"), std::nullopt);
    for (const char *ok :
         {"", "nocable", "nofreeze,drvstart,erase", "reset", "stuck=0xFFFFFFFF", "buffer=0XFF"})
        EXPECT_NO_THROW(sim::Board{ok}) << ok;
}

TEST(BoardFaults, RejectedListsNameTheProblemOnOneLine) {
    struct Case {
        const char *list;
        const char *mentions;
    };
    // 4294967296 is 2^32, one more than the 0xFFFFFFFF accepted above. A bare prefix, trailing
    // letters and a sign are refused as well, so a number must be consumed whole.
    const Case cases[] = {
        {"nopowr", "unknown fault \"nopowr\""},
        {"nopower,bogus", "\"bogus\""},
        {"stuck", "needs a value"},
        {"buffer=", "is not a number"},
        {"stuck=0x", "is not a number"},
        {"stuck=12ab", "is not a number"},
        {"stuck=-1", "is not a number"},
        {"buffer=4294967296", "is not a number"},
        {"nopower=1", "takes no value"},
    };
    for (const Case &c : cases) {
        try {
            sim::Board board(c.list);
            ADD_FAILURE() << c.list << " was accepted";
        } catch (const std::invalid_argument &e) {
            std::string what = e.what();
            // rfind with position 0 can match only at the start, so this checks the prefix of the
            // message.
            EXPECT_EQ(what.rfind("KAVLO_SIM_FAULT: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// ---- memory map ----

TEST(BoardMemory, MapByAddress) {
    sim::Board board;
    struct Case {
        uint32_t adr;
        bool mapped;
    };
    // The rows sit on both sides of the region edges. The last four have high bits set: 0x7F080000
    // becomes 0x080000, which is unmapped, while 0xFF13FFFF becomes 0x13FFFF, the last byte of the
    // external RAM.
    const Case cases[] = {
        {0x000000, true},    {0x07FFFF, true},    {0x080000, false},  {0x0FFFFF, false},
        {0x100000, true},    {0x13FFFF, true},    {0x140000, false},  {0xFFF9FF, false},
        {0xFFFA00, true},    {0xFFFA7F, true},    {0xFFFA80, false},  {0xFFFAFF, false},
        {0xFFFB00, true},    {0xFFFB01, true},    {0xFFFB02, false},  {0xFFFB04, true},
        {0xFFFB05, true},    {0xFFFB06, false},   {0x01000000, true}, {0xFF13FFFF, true},
        {0x7F080000, false}, {0xFFFFFFFF, false},  // 24-bit addresses: A31-A24 ignored
    };
    for (const Case &c : cases) {
        uint8_t v;
        EXPECT_EQ(board.read8(c.adr, v), c.mapped) << std::hex << c.adr;
        EXPECT_EQ(board.write8(c.adr, 0), c.mapped) << std::hex << c.adr;
    }
}

TEST(BoardMemory, FlashErasedAndNotProgrammedByWrites) {
    sim::Board board;
    for (uint32_t adr : {0u, 4u, sim::kFlashSize - 1}) {
        uint8_t v = 0;
        // write8 returns true because the address answers, not because the cell changed: the byte
        // still reads 0xFF.
        ASSERT_TRUE(board.write8(adr, 0x00));
        ASSERT_TRUE(board.read8(adr, v));
        EXPECT_EQ(v, 0xFF) << adr;
    }
}

TEST(BoardMemory, InternalRamWindowHasPriorityAndResetDisablesIt) {
    sim::Board &board = stopped_board();
    board.write8(sim::kRamBase + 5, 0x11);
    // The base register takes the address without its low 8 bits. The window now covers the
    // external byte written just before, which must keep its 0x11 until the reset uncovers it
    // again.
    ASSERT_EQ(BCM_WriteWord(sim::kIramBar, sim::kRamBase >> 8), 0u);
    uint8_t v = 0;
    board.read8(sim::kRamBase + 5, v);
    EXPECT_EQ(v, 0x00);  // the internal RAM, not the external RAM
    board.write8(sim::kRamBase + 5, 0x22);
    EXPECT_EQ(board.iram()[5], 0x22);
    bdm_reset();
    EXPECT_FALSE(board.iram_enabled());
    board.read8(sim::kRamBase + 5, v);
    EXPECT_EQ(v, 0x11);
}

// A reset sets SR, VBR, SSP and PC but not SFC or DFC, and the background memory commands
// use them as their address space: CPU space (7), which code may leave behind, answers every
// access with a bus error, through the reset, until the host sets the function codes again.
TEST(BoardMemory, FunctionCodesOutliveTheResetAndCpuSpaceAnswersNothing) {
    stopped_board();
    const uint32_t sypcr = 0xFFFA21;
    ASSERT_EQ(BCM_WrReg("SFC", 7), 0u);
    ASSERT_EQ(BCM_WrReg("DFC", 7), 0u);
    uint8_t v = 0;
    EXPECT_EQ(BCM_WriteByte(sypcr, 0x00), BDM_BUS_ERROR);
    EXPECT_EQ(BCM_ReadByte(0, &v), BDM_BUS_ERROR);
    bdm_reset();
    ASSERT_EQ(bdm_stop(), BDM_CMD_COMPLETE);
    for (const char *name : {"SFC", "DFC"}) {
        uint32_t fc = 0;
        ASSERT_EQ(BCM_RdReg(name, &fc), 0u);
        EXPECT_EQ(fc, 7u) << name;
    }
    EXPECT_EQ(BCM_WriteByte(sypcr, 0x00), BDM_BUS_ERROR);
    ASSERT_EQ(BCM_WrReg("SFC", 5), 0u);
    ASSERT_EQ(BCM_WrReg("DFC", 5), 0u);
    EXPECT_EQ(BCM_WriteByte(sypcr, 0x00), 0u);
    EXPECT_EQ(BCM_ReadByte(sypcr, &v), 0u);
    EXPECT_EQ(v, 0x00);
}

// ---- pins ----

TEST(BoardPins, StatusRegisterByState) {
    struct Case {
        const char *faults;
        bool stop;
        uint8_t status;
    };
    const Case cases[] = {
        {"", false, 0xC7 | 0x20},  // cable, power, running, DSO idle
        {"", true, 0xEF},          // FREEZE; DSO shows the status bit 0 of 0x0FFFF
        {"nopower", false, 0x87 | 0x20},
        {"nocable", false, 0x07 | 0x20},
    };
    for (const Case &c : cases) {
        host::SimTarget &target = fresh_target(c.faults);
        if (c.stop) bdm_stop();
        EXPECT_EQ(target.cable.read_status(), c.status) << c.faults << " stop " << c.stop;
    }
}

TEST(BoardPins, ResetLineReadsBack) {
    host::SimTarget target;
    sim::Board &board = target.board;
    target.cable.write_control(0x0A);
    EXPECT_TRUE(board.in_reset());
    EXPECT_EQ(target.cable.read_control() & 0x02, 0x02);
    target.cable.write_control(0x08);
    // The SIM drives the line for 512 clocks of the reset clock (61 us) after the host.
    EXPECT_TRUE(board.in_reset());
    EXPECT_EQ(target.cable.read_control() & 0x02, 0x02);
    target.cable.wait(236);  // 59 us after the release, with the read's 1 us
    EXPECT_EQ(target.cable.read_control() & 0x02, 0x02);
    target.cable.wait(8);
    EXPECT_EQ(target.cable.read_control() & 0x02, 0x00);
    EXPECT_FALSE(board.in_reset());
    host::SimTarget held("reset");
    EXPECT_EQ(held.cable.read_control() & 0x02, 0x02);
}

// Background mode is enabled when BKPT is low at the end of the SIM's reset stretch, and has
// been for two clocks; what the host did at its own release does not count.
TEST(BoardPins, BreakpointAtTheEndOfTheResetStretchEntersBackgroundMode) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, uint32_t>> writes;  // control value, delay units after
        bool background;
    };
    const Case cases[] = {
        {"BKPT held from the reset on", {{0x0A, 400}, {0x09, 400}}, true},
        {"released with the reset, asserted at once", {{0x0A, 400}, {0x08, 0}, {0x09, 400}}, true},
        {"asserted 50 us after the release", {{0x0A, 400}, {0x08, 200}, {0x09, 400}}, true},
        {"asserted just before the end (under two clocks)",
         {{0x0A, 400}, {0x08, 243}, {0x09, 400}},
         false},
        {"asserted after the stretch", {{0x0A, 400}, {0x08, 300}, {0x09, 400}}, false},
        {"released with the reset", {{0x0A, 400}, {0x08, 400}}, false},
    };
    for (const Case &c : cases) {
        host::SimTarget target;
        sim::Board &board = target.board;
        for (auto [value, units] : c.writes) {
            target.cable.write_control(value);
            target.cable.wait(units);
        }
        EXPECT_EQ(board.bdm_enabled(), c.background) << c.name;
        EXPECT_EQ(board.in_background(), c.background) << c.name;
    }
}

TEST(BoardPins, UnpoweredBoardIgnoresTheLines) {
    host::SimTarget target("nopower");
    sim::Board &board = target.board;
    target.cable.write_control(0x09);
    EXPECT_FALSE(board.in_background());
    target.cable.write_control(0x0A);
    EXPECT_FALSE(board.in_reset());
}

TEST(BoardPins, EveryAccessIsCountedAndTimed) {
    host::SimTarget target;
    sim::BoardProbe &probe = target.probe;
    target.cable.write_data(1);
    target.cable.read_status();
    target.cable.read_status();
    target.cable.read_control();
    target.cable.write_control(0x08);
    target.cable.wait(6);
    const sim::PortCounts &c = target.counts();
    EXPECT_EQ(c.data_writes, 1u);
    EXPECT_EQ(c.status_reads, 2u);
    EXPECT_EQ(c.control_reads, 1u);
    EXPECT_EQ(c.control_writes, 1u);
    EXPECT_EQ(c.delay_units, 6u);
    EXPECT_EQ(probe.now_us(), 5u + 1);  // 5 accesses of 1 us, 6 units of 0.25 us
    target.cable.wait(4000);
    EXPECT_EQ(probe.now_us(), 5u + 1001);
}

TEST(BoardPins, SimClockIsTheBoardsTime) {
    sim::Board &board = fresh_board();
    sim::BoardProbe probe{board};
    uint16_t base = lpt_base(1);
    uint64_t before = lpt_clock_us(base);
    lpt_wait(base, 4000);
    EXPECT_EQ(lpt_clock_us(base), before + 1000);
    EXPECT_EQ(lpt_clock_us(base), probe.now_us());
}

// ---- the probe ----

// A probe reaches the one board that every copy shares, and keeps it as long as it lives.
TEST(BoardProbe, SharesTheBoardOfEveryCopyAndOutlivesThem) {
    std::optional<sim::BoardProbe> probe;
    {
        sim::Board board;
        sim::Board copy = board;
        probe.emplace(copy);
        board.connector().advance(2'000'000);
        EXPECT_EQ(probe->now_us(), 2000u);
        sim::BoardProbe(board).set_line_trace(true);
        copy.connector().drive({.dsclk = false});  // BKPT: the running target stops
        ASSERT_EQ(probe->line_trace().size(), 2u);
    }
    EXPECT_EQ(probe->line_trace()[0], (sim::LineChange{2'000'000, sim::Pin::Dsclk, false}));
    EXPECT_EQ(probe->line_trace()[1], (sim::LineChange{2'000'000, sim::Pin::Freeze, true}));
    EXPECT_EQ(probe->now_ns(), 2'000'000u);
}

// ---- serial protocol details ----

TEST(BoardSerial, IllegalCommandWordAndTheRecoveryAfterIt) {
    sim::Board &board = stopped_board();
    sim::BoardProbe probe{board};
    EXPECT_EQ(bdm_clock(0x7777), 0x0000FFFFu);
    EXPECT_EQ(bdm_clock(0x2180), 0x0001FFFFu);  // this frame's word (RDREG D0) is ignored
    EXPECT_EQ(bdm_clock(0x0000), 0x00010000u);  // not ready; this NOP is taken
    EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu);
    ASSERT_EQ(probe.log().size(), 1u);
    EXPECT_EQ(probe.log()[0].command, 0x7777);
    EXPECT_EQ(probe.log()[0].result, 0x0001FFFFu);
    uint32_t l = 0;
    EXPECT_EQ(BCM_RdReg("SR ", &l), 0u);
    EXPECT_EQ(l, 0x2700u);
}

TEST(BoardSerial, SystemRegisterCodesWithoutARegisterAreIllegal) {
    stopped_board();
    // The low digit of 0x2580 selects the register, so the words sent are 0x2582, 0x2583 and
    // 0x2587.
    for (uint16_t r : {0x2, 0x3, 0x7}) {
        bdm_clock(uint16_t(0x2580 + r));
        EXPECT_EQ(bdm_clock(0x0000), 0x0001FFFFu) << r;
        // This frame clocks out the not-ready answer, so the next pass starts after a completed
        // command.
        bdm_clock(0x0000);
    }
}

TEST(BoardSerial, StackPointerFollowsTheSupervisorBit) {
    sim::Board &board = stopped_board();
    // Both stack pointers get different values first, so that A7 shows which of them is active.
    ASSERT_EQ(BCM_WrReg("SSP", 0x1000), 0u);
    ASSERT_EQ(BCM_WrReg("USP", 0x2000), 0u);
    EXPECT_EQ(board.cpu().a[7], 0x1000u);  // SR 0x2700: supervisor
    // 0x0700 clears the supervisor bit 0x2000 of 0x2700 and keeps the rest. From here A7 stands
    // for the user stack pointer, so the write of 0x2222 must reach that one and leave the
    // supervisor's 0x1000 alone.
    ASSERT_EQ(BCM_WrReg("SR ", 0x0700), 0u);
    EXPECT_EQ(board.cpu().a[7], 0x2000u);
    ASSERT_EQ(BCM_WrReg("A7 ", 0x2222), 0u);
    EXPECT_EQ(board.cpu().usp, 0x2222u);
    EXPECT_EQ(board.cpu().ssp, 0x1000u);
}
