// The block read of bgndcom and kavlo-read's start and read of a range, in this process on
// the simulated board: the bytes, the exact frames, not-ready answers, bus errors, and that
// nothing is written to target memory.
#include "bgndcom.h"
#include "bgndprg.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_sim.h"
#include "target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// A new simulated board on LPT1, started as kavlo-read starts it, its flash holding a
// pattern, with counts and log cleared.
host::SimTarget &started(const char *faults = "", bool ready = true) {
    lpt_release_all();
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", faults, 1);
    unsetenv("KAVLO_SIM_FLASH");
    // The board exists once the port is looked up; fill its flash before the start reads the
    // reset vector from it.
    lpt_base(1);
    host::SimTarget *target = lpt_sim_target();
    sim::Board *board = &target->board;
    for (uint32_t i = 0; i < sim::kFlashSize; i++) board->flash()[i] = uint8_t(i * 13 + (i >> 9));
    uint32_t response = kavlo_read::start_target(1, 0);
    if (ready) {
        EXPECT_EQ(response, 0u);
    }
    target->reset_counts();
    target->probe.clear_log();
    return *target;
}

std::vector<uint8_t> flash_bytes(sim::Board &board, uint32_t adr, uint32_t len) {
    return {board.flash().begin() + adr, board.flash().begin() + adr + len};
}

}  // namespace

TEST(BlockRead, BytesAndFramesForEveryAlignment) {
    // Single byte reads (4 frames) up to the first long word boundary and after the last one;
    // between them one READ.L (3 frames) and 2 frames per long word.
    struct Case {
        uint32_t adr, len;
        uint64_t frames;
    } cases[] = {
        {0x0, 0x80000, 3 + 2 * 0x20000},
        {0x100, 4, 3 + 2},
        {0x100, 8, 3 + 4},
        {0x101, 7, 3 * 4 + 3 + 2},
        {0x103, 6, 1 * 4 + 3 + 2 + 1 * 4},
        {0x102, 3, 2 * 4 + 1 * 4},
        {0x201, 2, 2 * 4},
        {0x7FFFC, 4, 3 + 2},
        {0x400, 0, 0},
    };
    for (const Case &c : cases) {
        host::SimTarget &target = started();
        sim::Board &board = target.board;
        std::vector<uint8_t> data(c.len + 1, 0xA5);
        uint32_t done = 12345;
        EXPECT_EQ(BCM_ReadBlock(c.adr, c.len, data.data(), &done), 0u) << std::hex << c.adr;
        EXPECT_EQ(done, c.len);
        EXPECT_EQ(target.counts().frames, c.frames) << std::hex << c.adr << " " << c.len;
        data.pop_back();
        EXPECT_EQ(data, flash_bytes(board, c.adr, c.len)) << std::hex << c.adr;
    }
}

TEST(BlockRead, NotReadyIsPolledWithNopUpToTheLimit) {
    host::SimTarget &target = started("notready=5");
    sim::Board &board = target.board;
    std::vector<uint8_t> data(64);
    uint32_t done = 0;
    EXPECT_EQ(BCM_ReadBlock(0x800, 64, data.data(), &done), 0u);
    EXPECT_EQ(data, flash_bytes(board, 0x800, 64));
    EXPECT_EQ(target.counts().frames, 3 + (2 + 5) * 16u);

    // 1000 polls are kavlo's bound as well: the target stays not ready. (A target this slow
    // from the start would not even start: the watchdog's 15.6 ms are out before the reset
    // vector is read.)
    started().probe.set_not_ready_polls(1000);
    EXPECT_EQ(BCM_ReadBlock(0x800, 64, data.data(), &done), 0x00010000u);
    EXPECT_EQ(done, 0u);
}

TEST(BlockRead, BusErrorNamesTheAccessThatFailed) {
    struct Case {
        uint32_t adr, len, done;
    } cases[] = {
        {0x7FFF0, 0x20, 0x10},  // the DUMP.L at 0x80000
        {0x80000, 0x10, 0},     // the READ.L itself
        {0x7FFFF, 4, 1},        // the byte read at 0x80000 after the last flash byte
        {0x13FFFC, 8, 4},       // the last long word of RAM, then nothing
        {0xFFFFFFFC, 4, 0},
    };
    for (const Case &c : cases) {
        started();
        std::vector<uint8_t> data(c.len);
        uint32_t done = 0;
        EXPECT_EQ(BCM_ReadBlock(c.adr, c.len, data.data(), &done), 0x00010001u)
            << std::hex << c.adr;
        EXPECT_EQ(done, c.done) << std::hex << c.adr;
    }
}

TEST(BlockRead, LineFaultEndsTheRead) {
    started("nopower", false);
    std::vector<uint8_t> data(16, 0);
    uint32_t done = 7;
    EXPECT_EQ(BCM_ReadBlock(0, 16, data.data(), &done), 0x00030008u);
    EXPECT_EQ(done, 0u);
}

TEST(ReadRange, PiecesEndOnTheirBoundariesAndCostOneReadEach) {
    host::SimTarget &target = started();
    sim::Board &board = target.board;
    std::vector<uint8_t> got;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    auto failure =
        kavlo_read::read_range(0x0FFE, 0x3002, [&](uint32_t adr, const uint8_t *d, uint32_t len) {
            pieces.push_back({adr, len});
            got.insert(got.end(), d, d + len);
        });
    EXPECT_FALSE(failure);
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x0FFE, 2}, {0x1000, 0x1000}, {0x2000, 0x1000}, {0x3000, 2}};
    EXPECT_EQ(pieces, want);
    EXPECT_EQ(got, flash_bytes(board, 0x0FFE, 0x2004));
    EXPECT_EQ(target.counts().frames, 2 * 4 + 2 * (3 + 2 * 1024) + 2 * 4);

    // The whole flash: 128 pieces of 4 KiB, about 0.5 frames per byte.
    target.reset_counts();
    auto whole = kavlo_read::read_range(0, 0x80000, [](uint32_t, const uint8_t *, uint32_t) {});
    EXPECT_FALSE(whole);
    EXPECT_EQ(target.counts().frames, 128u * (3 + 2 * 1024));
}

TEST(ReadRange, FailureGivesTheAddressAndNothingIsWrittenToTheTarget) {
    sim::Board &board = started().board;
    sim::BoardProbe probe{board};
    uint64_t seen = 0;
    auto failure = kavlo_read::read_range(
        0x7E000, 0x81000, [&](uint32_t, const uint8_t *, uint32_t len) { seen += len; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->response, 0x00010001u);
    EXPECT_EQ(failure->address, 0x80000u);
    EXPECT_EQ(seen, 0x2000u);
    EXPECT_NE(kavlo_read::describe_read_failure(*failure).find("bus error at 0x080000"),
              std::string::npos);
    for (const sim::BdmEvent &e : probe.log()) {
        uint16_t kind = e.command & 0xFF00;
        EXPECT_TRUE(kind == 0x1900 || kind == 0x1D00) << std::hex << e.command;
    }
}

TEST(ReadStart, TheStartWritesOnlyRegistersAndSypcr) {
    lpt_release_all();
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", "", 1);
    lpt_base(1);
    sim::Board &board = *lpt_sim_board();
    sim::BoardProbe probe{board};
    probe.clear_log();
    ASSERT_EQ(kavlo_read::start_target(1, 0), 0u);
    int sypcr_writes = 0;
    for (const sim::BdmEvent &e : probe.log()) {
        uint16_t kind = e.command & 0xFF00;
        if (e.command == 0x1800 && e.address == kavlo_read::kSypcr) {
            sypcr_writes++;  // the watchdog off
            continue;
        }
        EXPECT_FALSE(kind == 0x1800 || kind == 0x1C00) << std::hex << e.command;
    }
    EXPECT_EQ(sypcr_writes, 1);
}

TEST(ReadStart, FailuresAreNamedInKavlosWords) {
    struct Case {
        const char *faults;
        const char *words;
    } cases[] = {
        {"nopower", "(BCM-Status: $0008 Power failed)"},
        {"nocable", "(BCM-Status: $000C Cable disconnected)"},
        {"reset", "(BCM-Status: $0002 Reset/Freeze failed)"},
    };
    for (const Case &c : cases) {
        lpt_release_all();
        setenv("KAVLO_LPT1", "sim", 1);
        setenv("KAVLO_SIM_FAULT", c.faults, 1);
        uint32_t response = kavlo_read::start_target(1, 0);
        std::string text = kavlo_read::describe_start_failure(response, 1);
        EXPECT_NE(text.find(c.words), std::string::npos) << c.faults << ": " << text;
    }
}

namespace {

// A started board with MODCLK as given, the watchdog still on (started as kavlo starts it).
sim::Board &started_with_modclk(bool modclk) {
    setenv("KAVLO_SIM_MODCLK", modclk ? "1" : "0", 1);
    lpt_release_all();
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", "", 1);
    unsetenv("KAVLO_SIM_FLASH");
    lpt_base(1);
    unsetenv("KAVLO_SIM_MODCLK");
    sim::Board &board = *lpt_sim_board();
    sim::BoardProbe probe{board};
    EXPECT_EQ(BGND_Start(1, 0), 0u);
    probe.clear_log();
    return board;
}

}  // namespace

TEST(ReadStart, TheWatchdogGoesOffWithOneWriteOfSypcr) {
    for (bool modclk : {true, false}) {
        sim::Board &board = started_with_modclk(modclk);
        sim::BoardProbe probe{board};
        kavlo_read::Watchdog w = kavlo_read::disable_watchdog();
        EXPECT_EQ(w.response, 0u);
        EXPECT_EQ(w.before, modclk ? 0x84 : 0xC4) << "SWP = NOT MODCLK";
        EXPECT_EQ(w.after, 0x00);
        EXPECT_EQ(board.sypcr(), 0x00);
        ASSERT_EQ(probe.log().size(), 3u);
        const uint16_t commands[] = {0x1900, 0x1800, 0x1900};  // READ.B, WRITE.B, READ.B
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(probe.log()[i].command, commands[i]);
            EXPECT_EQ(probe.log()[i].address, kavlo_read::kSypcr);
        }
        EXPECT_EQ(probe.log()[1].value, 0x00u);
    }
}

// The timeout counts EXTAL cycles: the crystal's where SYPCR's reset value has SWP clear
// (MODCLK high), the 16.78 MHz external clock's where it has SWP set (MODCLK low).
TEST(ReadStart, SypcrInWords) {
    struct Case {
        uint8_t sypcr, at_reset;
        const char *words;
    } cases[] = {
        {0x84, 0x84, "0x84 (watchdog on, 15.6 ms)"}, {0xC4, 0xC4, "0xC4 (watchdog on, 15.6 ms)"},
        {0xC4, 0x84, "0xC4 (watchdog on, 8 s)"},     {0x84, 0xC4, "0x84 (watchdog on, 30.5 us)"},
        {0x00, 0x84, "0x00 (watchdog off)"},         {0x44, 0xC4, "0x44 (watchdog off)"},
        {0x90, 0x84, "0x90 (watchdog on, 62.5 ms)"}, {0xF0, 0x84, "0xF0 (watchdog on, 512 s)"},
        {0xF0, 0xC4, "0xF0 (watchdog on, 1 s)"},
    };
    for (const Case &c : cases) EXPECT_EQ(kavlo_read::describe_sypcr(c.sypcr, c.at_reset), c.words);
}

// A read longer than the watchdog's timeout (15.6 ms with either MODCLK level: the whole
// flash takes some 20 s of the board's time) ends with the target reset, unless the watchdog
// was turned off right after the start.
TEST(ReadRange, ALongReadOutlastsTheWatchdogOnlyWhenItIsOff) {
    struct Case {
        bool modclk, off;
        uint32_t end;
        uint64_t timeout_us;
    } cases[] = {
        {true, true, 0x80000, 15'625},
        {true, false, 0x4000, 15'625},
        {false, true, 0x4000, 15'625},
        {false, false, 0x4000, 15'625},
    };
    for (const Case &c : cases) {
        sim::Board &board = started_with_modclk(c.modclk);
        sim::BoardProbe probe{board};
        for (uint32_t i = 0; i < c.end; i++) board.flash()[i] = uint8_t(i * 7 + (i >> 10));
        if (c.off) {
            ASSERT_EQ(kavlo_read::disable_watchdog().response, 0u);
        }
        uint64_t start = probe.now_us();
        uint64_t wrong = 0;
        auto failure =
            kavlo_read::read_range(0, c.end, [&](uint32_t adr, const uint8_t *d, uint32_t len) {
                for (uint32_t k = 0; k < len; k++) wrong += d[k] != board.flash()[adr + k];
            });
        SCOPED_TRACE(std::string("MODCLK ") + (c.modclk ? "high" : "low") +
                     (c.off ? ", watchdog off" : ", watchdog on"));
        EXPECT_EQ(wrong, 0u);
        if (c.off) {
            EXPECT_FALSE(failure);
            EXPECT_GT(probe.now_us() - start, c.timeout_us) << "the read outlasted the timeout";
            EXPECT_EQ(probe.watchdog_resets(), 0u);
            EXPECT_TRUE(board.in_background());
        } else {
            // The target reset in the middle: it runs, or is back in background mode when
            // the reset came while the host held the clock line (BKPT) in a frame.
            ASSERT_TRUE(failure);
            EXPECT_GE(probe.watchdog_resets(), 1u);
            std::printf("%s\n", kavlo_read::describe_read_failure(*failure).c_str());
        }
    }
}
