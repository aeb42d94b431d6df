// The board's system integration module and address decoding: 24-bit addresses through the
// background commands and the CPU, the internal RAM over the external RAM and TRAMMCR, the
// SIM registers' reset values and write-once rules, the watchdog against code that leaves it
// on (both MODCLK levels), the clock synthesiser and simulated time, and the flash's wait
// states. All in the board's simulated time.
#include "bgndcom.h"
#include "board_words.h"
#include "bgndprg.h"
#include "lower_fixtures.h"
#include "integration_module.h"
#include "srec_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x100000;  // external RAM
constexpr uint32_t kStack = 0x101000;
constexpr uint32_t kVectors = 0x100400;
constexpr uint32_t kBusErrorHandler = 0x100300;
constexpr uint16_t kBusErrorMark = 0xDEAD;
constexpr uint32_t kNotAnswered = 0x10001;

// A board after a reset through the cable, stopped in background mode, MODCLK as given; the
// watchdog (15.6 ms) turned off as kavlo does, unless it is to stay on.
sim::Board &reset_board(bool modclk = true, bool watchdog_on = false) {
    sim::BoardConfig config;
    config.modclk = modclk;
    host::SimTarget &target = fresh_target(config);
    sim::Board &board = target.board;
    sim::BoardProbe &probe = target.probe;
    bdm_reset();
    bdm_stop();
    if (!watchdog_on) {
        EXPECT_EQ(BCM_WriteByte(sim::kSypcr, 0x00), 0u);
    }
    target.reset_counts();
    probe.clear_log();
    return board;
}

// GO, then status polls until FREEZE (at most limit polls).
void run_to_stop(int limit = 10000000) {
    EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
    int polls = 0;
    while (BCM_Running() == 1 && polls < limit) ++polls;
}

// Runs code from kCode with a bus error handler that answers kBusErrorMark in D0.
void run_code(sim::Board &board, std::initializer_list<uint16_t> code) {
    put(board, kCode, code);
    put(board, kBusErrorHandler, {0x303C, kBusErrorMark, 0x4AFA});  // move.w #mark,d0; bgnd
    put(board, kVectors + 8, {uint16_t(kBusErrorHandler >> 16), uint16_t(kBusErrorHandler)});
    ASSERT_EQ(BCM_WrReg("VBR", kVectors), 0u);
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    ASSERT_EQ(BCM_WrReg("A7 ", kStack), 0u);
    ASSERT_EQ(BCM_WrReg("D0 ", 0), 0u);
    run_to_stop();
}

// The time from before a GO to the poll that found FREEZE: the GO frame and one poll more
// than the code's run.
void expect_run_time(uint64_t measured_us, double run_us, const char *what) {
    EXPECT_GE(double(measured_us), run_us) << what;
    EXPECT_LE(double(measured_us), run_us + 150) << what;
}

// ---- 24-bit addresses ----

TEST(BoardAddress, TheTopByteIsNotDecoded) {
    struct Case {
        uint32_t adr;
        uint32_t word;  // what a word read gives; kNotAnswered for a bus error
    };
    const Case cases[] = {
        {0x00FFFB04, 0x2000},        // TRAMBAR
        {0xFFFFFB04, 0x2000},        // the same, as (0xFB04).w sign-extends
        {0x12FFFB04, 0x2000},        //
        {0xFFFFFA00, 0x00CF},        // SIMCR
        {0x01000000, 0x1234},        // the flash's first word
        {0xFF07FFFE, 0x5678},        // its last word
        {0xFF100010, 0xBEEF},        // the external RAM
        {0xFF080000, kNotAnswered},  // nothing at 0x080000 (the board's own page lies here)
        {0xFF080FFE, kNotAnswered}, {0x00080000, kNotAnswered}, {0xFF081000, kNotAnswered},
        {0xFFFFFFFE, kNotAnswered},  // 0xFFFFFE: no module of this board
    };
    sim::Board &board = reset_board();
    board.flash()[0] = 0x12, board.flash()[1] = 0x34;
    board.flash()[0x7FFFE] = 0x56, board.flash()[0x7FFFF] = 0x78;
    ASSERT_TRUE(board.write16(0x100010, 0xBEEF));
    ASSERT_EQ(BCM_WriteWord(0xFFFFFB04, 0x2000), 0u) << "TRAMBAR through its alias";
    EXPECT_EQ(board.iram_base(), 0x200000u);
    EXPECT_TRUE(board.iram_enabled());
    for (const Case &c : cases) {
        uint16_t w = 0;
        uint32_t r = BCM_ReadWord(c.adr, &w);
        if (c.word == kNotAnswered) {
            EXPECT_EQ(r, kNotAnswered) << "background read " << std::hex << c.adr;
        } else {
            EXPECT_EQ(r, 0u) << std::hex << c.adr;
            EXPECT_EQ(w, c.word) << "background read " << std::hex << c.adr;
        }
        // The CPU: move.l #adr,a0; move.w (a0),d0; bgnd.
        run_code(board, {0x207C, uint16_t(c.adr >> 16), uint16_t(c.adr), 0x3010, 0x4AFA});
        uint32_t want = c.word == kNotAnswered ? kBusErrorMark : c.word;
        EXPECT_EQ(reg("D0 ") & 0xFFFF, want) << "CPU read " << std::hex << c.adr;
    }
    // The absolute short form and writes through aliases: move.w (0xFB04).w,d1;
    // move.w d1,0xFF100020; move.b #0,(0xFA21).w (SYPCR); bgnd
    run_code(board, {0x3238, 0xFB04, 0x33C1, 0xFF10, 0x0020, 0x11FC, 0x0000, 0xFA21, 0x4AFA});
    EXPECT_EQ(reg("D1 ") & 0xFFFF, 0x2000u);
    uint16_t w = 0;
    ASSERT_TRUE(board.read16(0x100020, w));
    EXPECT_EQ(w, 0x2000);
    EXPECT_EQ(board.sypcr(), 0x00);
}

TEST(BoardAddress, CodeFetchedThroughAnAliasTakesABusError) {
    sim::Board &board = reset_board();
    put(board, 0x100200, {0x7007, 0x4AFA});     // moveq #7,d0; bgnd
    run_code(board, {0x4EF9, 0xFF10, 0x0200});  // jmp 0xFF100200
    EXPECT_EQ(reg("D0 ") & 0xFFFF, kBusErrorMark);
    run_code(board, {0x4EF9, 0x0010, 0x0200});  // jmp 0x100200
    EXPECT_EQ(reg("D0 "), 7u);
}

// ---- the internal RAM over the external RAM ----

TEST(BoardAddress, TheInternalRamHidesTheExternalRamForTheCpuToo) {
    struct Case {
        uint16_t trambar;
        uint32_t iram, beside;  // the internal RAM, the external RAM in the same 4 KiB page
    };
    const Case cases[] = {
        {0x1008, 0x100800, 0x100000},  // the upper half of the page
        {0x1010, 0x101000, 0x101800},  // the lower half
    };
    for (const Case &c : cases) {
        sim::Board &board = reset_board();
        ASSERT_TRUE(board.write16(c.iram, 0x1111));  // external RAM, hidden from now on
        ASSERT_TRUE(board.write16(c.beside + 0x10, 0x4444));
        ASSERT_EQ(BCM_WriteWord(sim::kIramBar, c.trambar), 0u);
        board.iram()[0] = 0x22, board.iram()[1] = 0x22;
        // Code beside the internal RAM: move.w iram,d1; move.w #0x3333,iram+2;
        // move.w beside+0x10,d2; move.w #0x5555,beside+0x12; bgnd
        uint32_t code = c.beside + 0x100;
        put(board, code,
            {0x3239, uint16_t(c.iram >> 16), uint16_t(c.iram), 0x33FC, 0x3333,
             uint16_t(c.iram >> 16), uint16_t(c.iram + 2), 0x3439, uint16_t(c.beside >> 16),
             uint16_t(c.beside + 0x10), 0x33FC, 0x5555, uint16_t(c.beside >> 16),
             uint16_t(c.beside + 0x12), 0x4AFA});
        ASSERT_EQ(BCM_WrReg("PC ", code), 0u);
        ASSERT_EQ(BCM_WrReg("A7 ", 0x120000), 0u);
        run_to_stop();
        EXPECT_EQ(reg("PC "), code + 30) << std::hex << c.trambar;
        EXPECT_EQ(reg("D1 ") & 0xFFFF, 0x2222u) << "the CPU reads the internal RAM";
        EXPECT_EQ(reg("D2 ") & 0xFFFF, 0x4444u) << "and the external RAM beside it";
        EXPECT_EQ(board.iram()[2] << 8 | board.iram()[3], 0x3333);
        uint16_t w = 0;
        ASSERT_EQ(BCM_ReadWord(c.iram + 2, &w), 0u);
        EXPECT_EQ(w, 0x3333);
        ASSERT_EQ(BCM_ReadWord(c.beside + 0x12, &w), 0u);
        EXPECT_EQ(w, 0x5555);
        // A reset disables the internal RAM: the external RAM is back, with what was written
        // beside it meanwhile.
        bdm_reset();
        bdm_stop();
        ASSERT_TRUE(board.read16(c.iram, w));
        EXPECT_EQ(w, 0x1111);
        ASSERT_TRUE(board.read16(c.beside + 0x12, w));
        EXPECT_EQ(w, 0x5555);
        ASSERT_EQ(BCM_WrReg("PC ", code + 6), 0u);  // write the hidden word again, from code
        run_to_stop();
        ASSERT_TRUE(board.read16(c.iram + 2, w));
        EXPECT_EQ(w, 0x3333) << "the external RAM takes the write now";
    }
}

TEST(BoardAddress, TrammcrStopTakesTheArrayOffTheBus) {
    sim::Board &board = reset_board();
    uint16_t w = 0;
    ASSERT_EQ(BCM_ReadWord(sim::kIramMcr, &w), 0u);
    EXPECT_EQ(w, 0x0100) << "TRAMMCR's reset value: RASP set";
    ASSERT_EQ(BCM_WriteWord(sim::kIramBar, 0x2000), 0u);
    board.iram()[0] = 0x4A, board.iram()[1] = 0xFA;  // bgnd
    struct Case {
        uint16_t mcr, reads;
        bool enabled;
    };
    const Case cases[] = {{0x8000, 0x8000, false}, {0x0000, 0x0000, true}, {0xFFFF, 0x8100, false}};
    for (const Case &c : cases) {
        ASSERT_EQ(BCM_WriteWord(sim::kIramMcr, c.mcr), 0u);
        ASSERT_EQ(BCM_ReadWord(sim::kIramMcr, &w), 0u);
        EXPECT_EQ(w, c.reads) << std::hex << c.mcr;
        EXPECT_EQ(board.iram_enabled(), c.enabled) << std::hex << c.mcr;
        EXPECT_EQ(BCM_ReadWord(0x200000, &w), c.enabled ? 0u : kNotAnswered);
        run_code(board, {0x4EF9, 0x0020, 0x0000});  // jmp 0x200000
        EXPECT_EQ(reg("PC "), c.enabled ? 0x200002u : kBusErrorHandler + 6) << std::hex << c.mcr;
    }
}

// ---- the SIM's registers ----

TEST(BoardSim, ResetValues) {
    struct Case {
        uint32_t adr;
        int size;
        uint32_t high, low;  // with MODCLK high, low
    };
    const Case cases[] = {
        {0xFFFA00, 2, 0x00CF, 0x00CF},  // SIMCR: FRZSW 0
        {0xFFFA04, 2, 0x3F08, 0x3F08},  // SYNCR: W 0, X 0, Y 0x3F; SLOCK
        {0xFFFA21, 1, 0x84, 0xC4},      // SYPCR: SWE, SWP = NOT MODCLK, BME
        {0xFFFA27, 1, 0x00, 0x00},      // SWSR reads 0
        {0xFFFA44, 2, 0x3FFF, 0x3FFF},  // CSPAR0
        {0xFFFA46, 2, 0x03FF, 0x03FF},  // CSPAR1
        {0xFFFA48, 2, 0x0007, 0x0007},  // CSBARBT
        {0xFFFA4A, 2, 0x7B70, 0x7B70},  // CSORBT: 13 wait states
        {0xFFFB00, 2, 0x0100, 0x0100},  // TRAMMCR
        {0xFFFB04, 2, 0x0001, 0x0001},  // TRAMBAR: RAMDS
    };
    for (bool modclk : {true, false}) {
        reset_board(modclk, true);
        for (const Case &c : cases) {
            uint32_t want = modclk ? c.high : c.low;
            uint8_t b = 0;
            uint16_t w = 0;
            uint32_t r = c.size == 1 ? BCM_ReadByte(c.adr, &b) : BCM_ReadWord(c.adr, &w);
            EXPECT_EQ(r, 0u) << std::hex << c.adr;
            EXPECT_EQ(c.size == 1 ? b : w, want) << std::hex << c.adr << " MODCLK " << modclk;
        }
        EXPECT_EQ(lpt_sim_board()->clock_hz(), 8388608u);
    }
}

TEST(BoardSim, WriteRules) {
    struct Step {
        uint32_t adr;
        int size;
        uint32_t write, reads;
    };
    const Step steps[] = {
        {0xFFFA21, 1, 0x00, 0x00},      // SYPCR: the first write counts
        {0xFFFA21, 1, 0xC4, 0x00},      // later ones do not
        {0xFFFA20, 2, 0x00FF, 0x0000},  // nor as a word
        {0xFFFA00, 2, 0x0000, 0x0040},  // SIMCR: MM stays set
        {0xFFFA00, 2, 0x40CF, 0x40CF},  // FRZSW
        {0xFFFA27, 1, 0x55, 0x00},      // SWSR reads 0
        {0xFFFA4A, 2, 0x7830, 0x7830},  // CSORBT: stored
        {0xFFFA60, 2, 0x1234, 0x1234},  // another register of the module: stored
    };
    reset_board(true, true);
    for (const Step &s : steps) {
        uint8_t b = 0;
        uint16_t w = 0;
        if (s.size == 1) {
            ASSERT_EQ(BCM_WriteByte(s.adr, uint8_t(s.write)), 0u);
            ASSERT_EQ(BCM_ReadByte(s.adr, &b), 0u);
            EXPECT_EQ(b, s.reads) << std::hex << s.adr << " " << s.write;
        } else {
            ASSERT_EQ(BCM_WriteWord(s.adr, uint16_t(s.write)), 0u);
            ASSERT_EQ(BCM_ReadWord(s.adr, &w), 0u);
            EXPECT_EQ(w, s.reads) << std::hex << s.adr << " " << s.write;
        }
    }
    // A reset makes SYPCR writable again, with its reset value.
    bdm_reset();
    bdm_stop();
    uint8_t b = 0;
    ASSERT_EQ(BCM_ReadByte(0xFFFA21, &b), 0u);
    EXPECT_EQ(b, 0x84);
    ASSERT_EQ(BCM_WriteByte(0xFFFA21, 0x40), 0u);
    ASSERT_EQ(BCM_ReadByte(0xFFFA21, &b), 0u);
    EXPECT_EQ(b, 0x40);
}

// ---- the watchdog ----

struct WatchdogCase {
    bool modclk;
    uint64_t timeout_us;
};

class Watchdog : public testing::TestWithParam<WatchdogCase> {};

// Code that leaves the watchdog on and waits longer than its timeout: the MCU resets, FREEZE
// stays low, and the code of the reset vector runs (background mode is not enabled at that
// reset: the host held neither reset nor the clock line).
TEST_P(Watchdog, ATimeoutResetsTheMcu) {
    const WatchdogCase &c = GetParam();
    sim::Board &board = reset_board(c.modclk, true);
    sim::BoardProbe probe{board};
    // The reset vector: SSP 0x120000, PC 0x100100: move.w #0x5A5A,0x100200; bra.s *
    const uint8_t vector[] = {0x00, 0x12, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00};
    std::copy(std::begin(vector), std::end(vector), board.flash().begin());
    put(board, 0x100100, {0x33FC, 0x5A5A, 0x0010, 0x0200, 0x60FE});
    put(board, kCode, {0x60FE});  // the "driver": bra.s *
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    // The watchdog restarted between before and after: serviced through SWSR.
    uint64_t before = probe.now_us();
    ASSERT_EQ(BCM_WriteByte(0xFFFA27, 0x55), 0u);
    ASSERT_EQ(BCM_WriteByte(0xFFFA27, 0xAA), 0u);
    uint64_t after = probe.now_us();
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    auto until = [&](uint64_t us) {
        uint64_t now = probe.now_us();
        if (now < us) lpt_wait(lpt_base(1), uint32_t((us - now) * 4));
        BCM_Running();
    };
    until(before + c.timeout_us - 100);
    EXPECT_EQ(probe.watchdog_resets(), 0u);
    uint16_t w = 0;
    ASSERT_TRUE(board.read16(0x100200, w));
    EXPECT_EQ(w, 0);
    until(after + c.timeout_us + 100);
    EXPECT_EQ(probe.watchdog_resets(), 1u);
    EXPECT_FALSE(board.in_background());
    EXPECT_EQ(BCM_Running(), 1u) << "FREEZE is low: the target runs";
    EXPECT_FALSE(board.bdm_enabled());
    ASSERT_TRUE(board.read16(0x100200, w));
    EXPECT_EQ(w, 0x5A5A) << "the reset vector's code ran";
    EXPECT_EQ(board.sypcr(), c.modclk ? 0x84 : 0xC4) << "SYPCR as after any reset";
}

// The watchdog keeps running in background mode (FRZSW 0 after reset); with FRZSW set it
// waits while FREEZE is asserted.
TEST_P(Watchdog, ItRunsInBackgroundModeUnlessFrzswIsSet) {
    const WatchdogCase &c = GetParam();
    for (bool frzsw : {false, true}) {
        sim::Board &board = reset_board(c.modclk, true);
        sim::BoardProbe probe{board};
        if (frzsw) {
            ASSERT_EQ(BCM_WriteWord(0xFFFA00, 0x40CF), 0u);
        }
        lpt_wait(lpt_base(1), uint32_t((c.timeout_us + 100) * 4));
        BCM_Running();
        EXPECT_EQ(probe.watchdog_resets(), frzsw ? 0u : 1u) << "FRZSW " << frzsw;
        EXPECT_EQ(board.in_background(), frzsw) << "FRZSW " << frzsw;
    }
}

INSTANTIATE_TEST_SUITE_P(Modclk, Watchdog,
                         testing::Values(WatchdogCase{true, 15'625}, WatchdogCase{false, 15'625}),
                         [](const auto &info) { return info.param.modclk ? "High" : "Low"; });

// Serviced in time (0x55, then 0xAA to SWSR), the watchdog never times out: with MODCLK low
// (15.6 ms), code that services it every 10 ms runs through 100 ms.
TEST(BoardSim, AServicedWatchdogDoesNotTimeOut) {
    sim::Board &board = reset_board(false, true);
    sim::BoardProbe probe{board};
    // 1: move.b #0x55,(0xFA27).w; move.b #0xAA,(0xFA27).w; move.l #6990,d1;
    // 2: subq.l #1,d1; bne.s 2b; bra.s 1b   (about 10 ms a round at 8.39 MHz)
    put(board, kCode,
        {0x11FC, 0x0055, 0xFA27, 0x11FC, 0x00AA, 0xFA27, 0x223C, 0x0000, 6990, 0x5381, 0x66FC,
         0x60E8});
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    lpt_wait(lpt_base(1), 100'000 * 4);
    EXPECT_EQ(BCM_Running(), 1u);
    EXPECT_EQ(probe.watchdog_resets(), 0u);
    // Without the second write, a round does not service it.
    ASSERT_EQ(BCM_Stop(), 0x0000FFFFu);
    ASSERT_EQ(BCM_WriteWord(kCode + 8, 0x0055), 0u);
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    lpt_wait(lpt_base(1), 100'000 * 4);
    BCM_Running();
    EXPECT_GE(probe.watchdog_resets(), 1u);
}

// ---- the clock ----

TEST(BoardSim, TheClockFollowsSyncrOnceTheVcoHasLocked) {
    struct Case {
        uint16_t syncr;
        uint32_t hz;
    };
    const Case cases[] = {
        {0x3F00, 8'388'608},   // the reset value
        {0x7F00, 16'777'216},  // X = 1
        {0xCF00, 16'777'216},  // W = 1, X = 1, Y = 15
        {0x1F00, 4'194'304},   // Y = 31
    };
    for (const Case &c : cases) {
        sim::Board &board = reset_board();
        sim::BoardProbe probe{board};
        ASSERT_EQ(BCM_WriteWord(sim::kSyncr, c.syncr), 0u);
        uint16_t w = 0;
        ASSERT_EQ(BCM_ReadWord(sim::kSyncr, &w), 0u);
        bool relocks = c.syncr != 0x3F00;
        EXPECT_EQ(w, c.syncr | (relocks ? 0 : 0x0008)) << "SLOCK while the VCO relocks";
        EXPECT_EQ(board.clock_hz(), 8388608u);
        lpt_wait(lpt_base(1), 5000 * 4);  // 5 ms
        ASSERT_EQ(BCM_ReadWord(sim::kSyncr, &w), 0u);
        EXPECT_EQ(w, c.syncr | 0x0008) << std::hex << c.syncr;
        EXPECT_EQ(board.clock_hz(), c.hz) << std::hex << c.syncr;
        // moveq #5,d0; move.l #10000,d1; 1: subq.l #1,d1; bne.s 1b; bgnd: 20003 instructions
        put(board, kCode, {0x7005, 0x223C, 0x0000, 10000, 0x5381, 0x66FC, 0x4AFA});
        ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
        uint64_t start = probe.now_us();
        run_to_stop();
        expect_run_time(probe.now_us() - start, 20003.0 * 6 / (c.hz / 1e6), "SYNCR");
    }
}

// Code that raises the clock runs on at the old rate until the VCO has locked (5 ms), then at
// the new one: 10 ms of work at 8.39 MHz take 5 + 2.5 ms.
TEST(BoardSim, CodeRaisingTheClockSpeedsUpWhenTheVcoHasLocked) {
    sim::Board &board = reset_board();
    sim::BoardProbe probe{board};
    // move.w #0x7F00,(0xFA04).w; move.l #6990,d1; 1: subq.l #1,d1; bne.s 1b; bgnd
    put(board, kCode, {0x31FC, 0x7F00, 0xFA04, 0x223C, 0x0000, 6990, 0x5381, 0x66FC, 0x4AFA});
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    uint64_t start = probe.now_us();
    run_to_stop();
    double work_us = (2.0 * 6990 + 3) * 6 / 8.388608;  // at the reset clock
    expect_run_time(probe.now_us() - start, 5000 + (work_us - 5000) / 2, "relock");
    EXPECT_EQ(board.clock_hz(), 16777216u);
    // A reset brings the clock back to 8.39 MHz.
    bdm_reset();
    bdm_stop();
    EXPECT_EQ(board.clock_hz(), 8388608u);
}

// ---- wait states ----

TEST(BoardSim, TheFlashsWaitStatesCountInTheTargetsTime) {
    struct Case {
        uint16_t csorbt;
        uint32_t wait_states;
    };
    const Case cases[] = {
        {0x7B70, 13},  // the reset value
        {0x7830, 0},   //
        {0x7970, 5},   //
        {0x7BB0, 0},   // 14: fast termination
    };
    for (const Case &c : cases) {
        sim::Board &board = reset_board();
        sim::BoardProbe probe{board};
        ASSERT_EQ(BCM_WriteWord(sim::kCsorbt, c.csorbt), 0u);
        // suba.l a0,a0; move.l #5000,d1; 1: move.w (a0),d0; subq.l #1,d1; bne.s 1b; bgnd
        put(board, kCode, {0x91C8, 0x223C, 0x0000, 5000, 0x3010, 0x5381, 0x66FA, 0x4AFA});
        ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
        uint64_t start = probe.now_us();
        run_to_stop();
        double cycles = (3.0 + 3 * 5000) * 6 + 5000.0 * c.wait_states;
        SCOPED_TRACE(c.csorbt);
        expect_run_time(probe.now_us() - start, cycles / 8.388608, "wait states");
    }
}

// ---- the watchdog at kavlo's takeover ----

// The board on LPT1 after a fresh start, MODCLK and faults as given, its trace on.
sim::Board &kavlos_board(bool modclk, const char *faults = "") {
    sim::BoardConfig config;
    config.faults = faults;
    config.modclk = modclk;
    config.flash_times.chip_erase_ns = config.flash_times.sector_erase_ns = 20'000'000;
    host::SimTarget *target = lpt_sim_open(1, config);
    if (!target) throw std::invalid_argument("no simulated board with these settings");
    return target->board;
}

// Engine calls with stdout and stderr captured; the stderr text.
template <typename F>
std::string quietly(F &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
}

// The watchdog's 15.6 ms from the reset would run out while the driver is loaded (some
// 255 ms): kavlo's initialisation turns it off right after the start, with one write of
// SYPCR and a read that checks it, in both clock modes. The whole run then passes, and the
// sample driver's own write of SYPCR is ignored.
TEST(BoardSim, KavloTurnsTheWatchdogOffRightAfterTheStart) {
    for (bool modclk : {true, false}) {
        SCOPED_TRACE(modclk ? "MODCLK high" : "MODCLK low");
        sim::Board &board = kavlos_board(modclk);
        sim::BoardProbe probe{board};
        uint8_t at_driver_start = 0xFF;
        probe.set_go_observer([&](sim::Board &b) {
            if (at_driver_start == 0xFF) at_driver_start = b.sypcr();
        });
        int16_t init = -1, driver = -1, erase = -1, app = -1;
        std::string err = quietly([&] {
            init = BPRG_Init(1, 0);
            const std::vector<sim::BdmEvent> log = probe.log();
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log[log.size() - 2].command, 0x1800);  // WRITE.B SYPCR, 0
            EXPECT_EQ(log[log.size() - 2].address, sim::kSypcr);
            EXPECT_EQ(log[log.size() - 2].value, 0x00u);
            EXPECT_EQ(log.back().command, 0x1900);  // READ.B SYPCR
            EXPECT_EQ(log.back().address, sim::kSypcr);
            driver = BPRG_Driver(KAVLO_EXAMPLES "/flashdrv.s19");
            erase = BPRG_Erase();
            app = BPRG_Application(KAVLO_EXAMPLES "/app.s19", 1);
        });
        probe.set_go_observer(nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(init, 0);
        EXPECT_EQ(driver, 0);
        EXPECT_EQ(erase, 0);
        EXPECT_EQ(app, 0);
        EXPECT_EQ(at_driver_start, 0x00) << "off before the driver ran";
        EXPECT_EQ(probe.watchdog_resets(), 0u);
        EXPECT_EQ(board.sypcr(), 0x00);
    }
}

// A driver that leaves the watchdog alone and takes 30 ms, twice the watchdog's timeout,
// before its first BGND is not reset: kavlo turned the watchdog off before it was loaded.
TEST(BoardSim, ADriverSlowerThanTheWatchdogsTimeoutIsNotReset) {
    child_process::TempDir tmp;
    // move.l #21000,d1; 1: subq.l #1,d1; bne.s 1b; moveq #0,d0; bgnd (12 clocks a round)
    const std::vector<uint8_t> code = {0x22, 0x3C, 0x00, 0x00, 0x52, 0x08, 0x53,
                                       0x81, 0x66, 0xFC, 0x70, 0x00, 0x4A, 0xFA};
    std::string drv = tmp.write("slow.s19", kavlo_test::srec_line('2', 0x200000, code) +
                                                kavlo_test::srec_line('8', 0x200000, {}));
    for (bool modclk : {true, false}) {
        sim::Board &board = kavlos_board(modclk);
        sim::BoardProbe probe{board};
        uint64_t started = 0, stopped = 0;
        probe.set_go_observer([&](sim::Board &) { started = probe.now_us(); });
        int16_t init = -1, driver = -1;
        quietly([&] {
            init = BPRG_Init(1, 0);
            driver = BPRG_Driver(drv.c_str());
        });
        stopped = probe.now_us();
        probe.set_go_observer(nullptr);
        EXPECT_EQ(init, 0);
        EXPECT_EQ(driver, 0) << "MODCLK " << modclk;
        EXPECT_GT(stopped - started, 30'000u) << "it ran longer than the watchdog's 15.6 ms";
        EXPECT_EQ(probe.watchdog_resets(), 0u);
    }
}

// A board whose SYPCR answers a bus error (here a part without the SIM): the run goes on as
// before, and says so on stderr.
TEST(BoardSim, ABusErrorAtSypcrIsSaidAndTheRunGoesOn) {
    sim::Board &board = kavlos_board(true, "nointegration");
    int16_t init = -1;
    std::string err = quietly([&] { init = BPRG_Init(1, 0); });
    EXPECT_EQ(init, 0);
    EXPECT_EQ(err,
              std::string(bdm_program_name()) +
                  ": cannot turn the target's watchdog off (a bus error at SYPCR, 0xFFFA21); a "
                  "driver that does not turn it off or service it is reset at its timeout\n");
    EXPECT_TRUE(board.in_background());
}

}  // namespace
