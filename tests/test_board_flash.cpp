// The flash chip on the board: what the CPU fetches from it while it shows codes or status,
// whether its RESET# follows the reset line, and the background commands that reach beyond
// the CPU (CALL, RST), with the status register as RSREG shows it.
#include "bgndcom.h"
#include "board_words.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x100000;  // external RAM
constexpr uint32_t kStack = 0x101000;
constexpr uint32_t kVbr = 0x100400;
constexpr uint32_t kHandler = 0x100200;  // every exception: bgnd
constexpr uint32_t kFlashCode = 0x400;
constexpr uint32_t kJumpTarget = 0x440;

constexpr uint16_t kBgnd = 0x4AFA, kNop = 0x4E71;

// Into the flash array itself, past the chip's commands.
void put_flash(sim::Board &board, uint32_t adr, const std::vector<uint16_t> &words) {
    for (uint16_t w : words) {
        board.flash()[adr] = uint8_t(w >> 8);
        board.flash()[adr + 1] = uint8_t(w);
        adr += 2;
    }
}

// move.w #data,(adr).w (adr below 0x8000) or (adr).l
std::vector<uint16_t> store(uint32_t adr, uint16_t data) {
    if (adr < 0x8000) return {0x31FC, data, uint16_t(adr)};
    return {0x33FC, data, uint16_t(adr >> 16), uint16_t(adr)};
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The chip's commands as the CPU writes them (unlock cycles at CPU 0xAAA and 0x554).
std::vector<uint16_t> command(uint16_t code) {
    return store(0xAAA, 0xAA) + store(0x554, 0x55) + store(0xAAA, code);
}
const std::vector<uint16_t> kJump = {0x4EF8, uint16_t(kJumpTarget)};  // jmp (0x440).w

// ---- instruction fetches while the chip shows codes or status ----

struct FetchCase {
    const char *name;
    bool in_flash;                   // the code runs from kFlashCode, else from the external RAM
    std::vector<uint16_t> code;      // the array behind it (a slide of nops) and at kJumpTarget
                                     // ends in a bgnd
    bool array;                      // it reaches that bgnd within 1 ms of board time; otherwise
                                     // it runs into the chip's words (and whatever exceptions they
                                     // take) instead
    std::optional<uint32_t> d0, d1;  // D0 and D1 afterwards (both start 0)
    bool programmed;                 // the word at 0x1000 holds 0x00FF afterwards
};

TEST(BoardFlash, InstructionFetchesReadWhatTheChipAnswers) {
    // name, in the flash, code, reaches the array's bgnd, D0, D1, programmed
    const FetchCase cases[] = {
        {"array: the code runs", false, kJump, true, std::nullopt, std::nullopt, false},
        {"autoselect entered from the RAM: the flash holds codes, and ori.b #$ab,d1 (0x0001 "
         "0x22AB at word 0x220) runs instead of the bgnd",
         false, command(0x90) + kJump, false, std::nullopt, 0xAB, false},
        {"the reset command returns the chip to the array", false,
         command(0x90) + store(0, 0xF0) + kJump, true, std::nullopt, std::nullopt, false},
        {"another command does not leave autoselect", false, command(0x90) + command(0xA0) + kJump,
         false, std::nullopt, 0xAB, false},
        {"autoselect entered from the flash: the very next instruction is a code", true,
         command(0x90), false, std::nullopt, std::nullopt, false},
        {"program from the flash: status while the chip programs (ori.b #$40,d0 of DQ6 among "
         "them), then the array again",
         true, command(0xA0) + store(0x1000, 0x00FF), true, 0x40, std::nullopt, true},
        {"chip erase from the flash: status from the next instruction on", true,
         command(0x80) + command(0x10), false, std::nullopt, std::nullopt, false},
        {"sector erase of another sector, suspended: the code's sector reads the array", false,
         command(0x80) + store(0xAAA, 0xAA) + store(0x554, 0x55) + store(0x10000, 0x30) +
             store(0, 0xB0) + kJump,
         true, std::nullopt, std::nullopt, false},
        {"sector erase of the code's sector, suspended: status there", false,
         command(0x80) + store(0xAAA, 0xAA) + store(0x554, 0x55) + store(0, 0x30) + store(0, 0xB0) +
             kJump,
         false, std::nullopt, std::nullopt, false},
        {"sector erase of the code's sector, resumed after the suspend: status", false,
         command(0x80) + store(0xAAA, 0xAA) + store(0x554, 0x55) + store(0, 0x30) + store(0, 0xB0) +
             store(0, 0x30) + kJump,
         false, std::nullopt, std::nullopt, false},
    };
    for (const FetchCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board &board = stopped_board();
        uint32_t start = c.in_flash ? kFlashCode : kCode;
        if (c.in_flash)
            put_flash(board, start, c.code);
        else
            put(board, start, c.code);
        uint32_t behind = start + uint32_t(c.code.size()) * 2;
        uint32_t bgnd = kJumpTarget;
        if (c.in_flash) {  // a slide of nops the status runs into, then the bgnd
            std::vector<uint16_t> slide(200, kNop);
            slide.push_back(kBgnd);
            put_flash(board, behind, slide);
            bgnd = behind + 200 * 2;
        } else {
            put_flash(board, kJumpTarget, {kBgnd});
        }
        put(board, kHandler, {kBgnd});
        for (unsigned v = 2; v < 256; ++v) {
            ASSERT_TRUE(board.write16(kVbr + 4 * v, uint16_t(kHandler >> 16)));
            ASSERT_TRUE(board.write16(kVbr + 4 * v + 2, uint16_t(kHandler)));
        }
        ASSERT_EQ(BCM_WrReg("VBR", kVbr), 0u);
        ASSERT_EQ(BCM_WrReg("PC ", start), 0u);
        ASSERT_EQ(BCM_WrReg("A7 ", kStack), 0u);
        for (const char *r : {"D0 ", "D1 "}) ASSERT_EQ(BCM_WrReg(r, 0), 0u);
        for (const char *r : {"A0 ", "A1 ", "A3 ", "A4 "})  // where the codes as moves write
            ASSERT_EQ(BCM_WrReg(r, 0x100800), 0u);
        ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
        lpt_wait(lpt_base(1), 4000);  // 1 ms of the board's time
        bool stopped = BCM_Running() == 0;
        if (!stopped) {
            ASSERT_EQ(BCM_Stop(), 0x0000FFFFu);
        }
        uint32_t pc = reg("PC ");
        if (c.array) {
            EXPECT_TRUE(stopped);
            EXPECT_EQ(pc, bgnd + 2);
        } else {  // never at the bgnd of the array: running, or stopped by an exception
            EXPECT_NE(pc, bgnd + 2);
            if (stopped) {
                EXPECT_EQ(pc, kHandler + 2);
            }
        }
        if (c.d0) {
            EXPECT_EQ(reg("D0 "), *c.d0);
        }
        if (c.d1) {
            EXPECT_EQ(reg("D1 "), *c.d1);
        }
        if (c.programmed) {
            EXPECT_EQ(word(board, 0x1000), 0x00FF);
        }
    }
}

// ---- the chip's RESET# and the reset line ----

// Background writes of one word; false when one ends in a bus error.
bool write_words(std::initializer_list<std::pair<uint32_t, uint16_t>> cycles) {
    for (auto [adr, data] : cycles)
        if (BCM_WriteWord(adr, data) != 0) return false;
    return true;
}

TEST(BoardFlash, TheChipsResetFollowsTheResetLineWhereTheBoardWiresIt) {
    struct State {
        const char *name;
        std::initializer_list<std::pair<uint32_t, uint16_t>> cycles;
        uint32_t adr;          // read afterwards
        uint16_t array, mask;  // what the array holds there; the bits compared
        uint16_t left_alone;   // what it reads when the chip was not reset
    };
    // Word 0x100 is programmed 0 first.
    const State states[] = {
        {"autoselect", {{0xAAA, 0xAA}, {0x554, 0x55}, {0xAAA, 0x90}}, 2, 0xFFFF, 0xFFFF, 0x22AB},
        {"chip erase: cut short, the array as it was",
         {{0xAAA, 0xAA}, {0x554, 0x55}, {0xAAA, 0x80}, {0xAAA, 0xAA}, {0x554, 0x55}, {0xAAA, 0x10}},
         0x100,
         0x0000,
         0x00FF & ~0x44,
         0x0008},
        {"sector erase suspended: the suspend is over",
         {{0xAAA, 0xAA},
          {0x554, 0x55},
          {0xAAA, 0x80},
          {0xAAA, 0xAA},
          {0x554, 0x55},
          {0x100, 0x30},
          {0, 0xB0}},
         0x100,
         0x0000,
         0x00FF & ~0x44,
         0x0088},
    };
    struct Way {
        const char *setting;  // BoardConfig::flash_reset, as KAVLO_SIM_FLASH_RESET gives it
        bool rst;             // the RST command instead of a reset pulse from the cable
        bool wired;
    };
    const Way ways[] = {{"", false, true},
                        {"1", false, true},
                        {"0", false, false},
                        {"", true, true},
                        {"0", true, false}};
    for (const Way &w : ways) {
        for (const State &st : states) {
            SCOPED_TRACE(std::string(st.name) + ", flash reset " + w.setting +
                         (w.rst ? ", RST" : ", reset line"));
            sim::BoardConfig config;
            config.flash_reset = std::string(w.setting) != "0";
            sim::Board &board = stopped_board(config);
            ASSERT_TRUE(write_words({{0xAAA, 0xAA}, {0x554, 0x55}, {0xAAA, 0xA0}, {0x100, 0}}));
            lpt_wait(lpt_base(1), 400);
            ASSERT_TRUE(write_words(st.cycles));
            lpt_wait(lpt_base(1), 400);  // 100 us: the suspend has taken effect
            if (w.rst) {
                ASSERT_EQ(BCM_WrReg("D3 ", 0x12345678), 0u);
                ASSERT_EQ(BCM_WrReg("PC ", 0x100040), 0u);
                bdm_clock(0x0400);
                // The pulse lasts 512 clocks: a line check within them finds the reset.
                EXPECT_EQ(bdm_getstat(), BDM_STAT_RESET);
                lpt_wait(lpt_base(1), 400);
                EXPECT_EQ(bdm_getstat(), 0u);
                EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu) << "RST: complete";
                EXPECT_TRUE(board.in_background()) << "the CPU is not reset";
                EXPECT_EQ(reg("D3 "), 0x12345678u);
                EXPECT_EQ(reg("PC "), 0x100040u);
            } else {
                bdm_reset();
                bdm_stop();
            }
            uint16_t got = 0;
            ASSERT_EQ(BCM_ReadWord(st.adr, &got), 0u);
            if (w.wired)
                EXPECT_EQ(got, st.array);
            else
                EXPECT_EQ(got & st.mask, st.left_alone & st.mask);
        }
    }
}

// ---- CALL, and SR as the background commands show it ----

TEST(BoardFlash, CallStacksTheReturnPcAndRunsTheCode) {
    struct Case {
        const char *name;
        uint32_t sr, sp;  // the stack pointer of that mode
        bool faults;      // nothing answers below sp: CALL answers bus error, nothing changes
    } cases[] = {
        {"supervisor: the return PC on the supervisor stack", 0x2700, kStack, false},
        {"user: on the user stack", 0x0700, kStack - 0x100, false},
        {"a stack where nothing answers", 0x2700, 0x0FF000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board &board = stopped_board();
        sim::BoardProbe probe{board};
        put(board, 0x100100, {0x7407, kBgnd});  // moveq #7,d2; bgnd
        ASSERT_EQ(BCM_WrReg("SSP", c.sr & 0x2000 ? c.sp : kStack + 0x100), 0u);
        ASSERT_EQ(BCM_WrReg("USP", c.sr & 0x2000 ? kStack - 0x200 : c.sp), 0u);
        ASSERT_EQ(BCM_WrReg("SR ", c.sr), 0u);
        ASSERT_EQ(BCM_WrReg("PC ", 0x100050), 0u);
        ASSERT_EQ(BCM_WrReg("D2 ", 0), 0u);
        uint32_t ssp = reg("SSP"), usp = reg("USP");
        probe.clear_log();
        bdm_clock(0x0800);
        EXPECT_EQ(bdm_clock(0x0010), 0x00010000u);
        EXPECT_EQ(bdm_clock(0x0100), 0x00010000u);
        if (c.faults) {
            EXPECT_EQ(bdm_clock(0x0000), 0x00010001u) << "bus error";
            EXPECT_EQ(bdm_clock(0x0000), 0x00010000u);
            EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu);
            EXPECT_TRUE(board.in_background());
            EXPECT_EQ(reg("PC "), 0x100050u);
            EXPECT_EQ(reg("A7 "), c.sp);
            EXPECT_EQ(reg("D2 "), 0u);
            continue;
        }
        int polls = 0;
        while (BCM_Running() == 1 && polls < 1000) ++polls;
        EXPECT_LT(polls, 1000);
        EXPECT_EQ(reg("D2 "), 7u);
        EXPECT_EQ(reg("PC "), 0x100104u);
        EXPECT_EQ(reg("A7 "), c.sp - 4);
        EXPECT_EQ(reg(c.sr & 0x2000 ? "SSP" : "USP"), c.sp - 4);
        EXPECT_EQ(reg(c.sr & 0x2000 ? "USP" : "SSP"), c.sr & 0x2000 ? usp : ssp);
        EXPECT_EQ(uint32_t(word(board, c.sp - 4)) << 16 | word(board, c.sp - 2), 0x100050u);
        ASSERT_FALSE(probe.log().empty());
        EXPECT_EQ(probe.log()[0].command, 0x0800);
        EXPECT_EQ(probe.log()[0].value, 0x100100u);
    }
}

TEST(BoardFlash, StatusRegisterBitsTheCpu32LacksReadZero) {
    // T1 T0 S 0 0 I2 I1 I0 0 0 0 X N Z V C
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0xFFFF, 0xE71F}, {0x18E0, 0x0000}, {0x2700, 0x2700}, {0x0000, 0x0000}, {0x3FFF, 0x271F}};
    for (auto [written, read] : cases) {
        stopped_board();
        ASSERT_EQ(BCM_WrReg("SR ", written), 0u);
        EXPECT_EQ(reg("SR "), read) << std::hex << written;
    }
    // Through the CPU and back: bgnd.
    sim::Board &board = stopped_board();
    put(board, kCode, {kBgnd});
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    ASSERT_EQ(BCM_WrReg("A7 ", kStack), 0u);
    ASSERT_EQ(BCM_WrReg("SR ", 0x3FFF), 0u);
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    int polls = 0;
    while (BCM_Running() == 1 && polls < 1000) ++polls;
    EXPECT_EQ(reg("SR "), 0x271Fu);
}

}  // namespace
