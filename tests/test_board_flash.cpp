// The flash chip on the board: what the CPU fetches from it while it shows codes or status,
// whether its RESET# follows the reset line, and the background commands that reach beyond
// the CPU (CALL, RST), with the status register as RSREG shows it.
#include "bgndcom.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x100000;  // external RAM
constexpr uint32_t kStack = 0x101000;
constexpr uint32_t kVbr = 0x100400;
constexpr uint32_t kHandler = 0x100200;  // every exception: bgnd
constexpr uint32_t kFlashCode = 0x400;
constexpr uint32_t kJumpTarget = 0x440;

constexpr uint16_t kBgnd = 0x4AFA, kNop = 0x4E71;

uint32_t reg(const char *name) {
    uint32_t v = 0;
    EXPECT_EQ(BCM_RdReg(name, &v), 0u) << name;
    return v;
}

uint16_t word(sim::Board &board, uint32_t adr) {
    uint16_t w = 0;
    EXPECT_TRUE(board.read16(adr, w));
    return w;
}

void put(sim::Board &board, uint32_t adr, const std::vector<uint16_t> &words) {
    for (uint16_t w : words) {
        ASSERT_TRUE(board.write16(adr, w));
        adr += 2;
    }
}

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

}  // namespace
