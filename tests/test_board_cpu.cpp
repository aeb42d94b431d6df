// The board's CPU: code written here as machine words into the board's memory, run through
// the background debug commands as a host would. BGND and the time at which FREEZE rises,
// exception processing through VBR with the CPU32's frames, the double bus fault, MOVEC,
// the condition codes, background mode disabled, the internal RAM module and the flash
// chip behind the same memory map.
#include "bgndcom.h"
#include "board_words.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

constexpr uint32_t kCode = 0x100000;  // external RAM
constexpr uint32_t kStack = 0x101000;

// The target stopped, supervisor stack in the external RAM, code to run at kCode.
sim::Board &ready(std::initializer_list<uint16_t> code, const char *faults = "") {
    sim::Board &board = stopped_board(faults);
    put(board, kCode, code);
    EXPECT_EQ(BCM_WrReg("PC ", kCode), 0u);
    EXPECT_EQ(BCM_WrReg("A7 ", kStack), 0u);
    return board;
}

// GO, then status polls until FREEZE; returns the polls that found the target running.
int run_to_stop(int limit = 1000000) {
    EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
    int polls = 0;
    while (BCM_Running() == 1 && polls < limit) ++polls;
    return polls;
}

TEST(BoardCpu, BgndStopsBehindItselfAtTheTimeTheCodeReachesIt) {
    // moveq #5,d0; move.l #1000,d1; 1: subq.l #1,d1; bne.s 1b; bgnd; moveq #7,d2; bgnd
    sim::Board &board =
        ready({0x7005, 0x223C, 0x0000, 0x03E8, 0x5381, 0x66FC, 0x4AFA, 0x7407, 0x4AFA});
    sim::BoardProbe probe{board};
    uint64_t instructions = probe.instructions();
    uint64_t start = probe.now_us();
    run_to_stop();
    uint64_t stopped = probe.now_us();
    EXPECT_EQ(probe.instructions() - instructions, 2u + 2000 + 1);
    // 2003 instructions of 6 clocks at the clock after reset (8.39 MHz): 1433 us after the
    // GO, seen at the next poll.
    double at_us = 2003.0 * 6 / (board.clock_hz() / 1e6);
    EXPECT_GE(double(stopped - start), at_us);
    EXPECT_LE(double(stopped - start), at_us + 100);
    EXPECT_EQ(reg("PC "), kCode + 14);
    EXPECT_EQ(reg("D0 "), 5u);
    EXPECT_EQ(reg("D1 "), 0u);
    run_to_stop();
    EXPECT_EQ(reg("D2 "), 7u);
    EXPECT_EQ(reg("PC "), kCode + 18);
}

TEST(BoardCpu, ConditionCodesStayAcrossBackgroundMode) {
    // moveq #0,d0; bgnd; seq d1; bgnd
    sim::Board &board = ready({0x7000, 0x4AFA, 0x57C1, 0x4AFA});
    run_to_stop();
    EXPECT_EQ(reg("SR ") & 0xFF1F, 0x2704u) << "Z set by the moveq";
    run_to_stop();
    EXPECT_EQ(reg("D1 ") & 0xFF, 0xFFu);
    (void)board;
}

TEST(BoardCpu, ExceptionsUseTheVectorTableAtVbrAndTheCpu32Frames) {
    // moveq #1,d0; illegal; moveq #9,d1; bgnd
    sim::Board &board = ready({0x7001, 0x4AFC, 0x7209, 0x4AFA});
    // Handler of vector 4: addq.l #2,2(a7) (over the illegal word); rte
    put(board, 0x100200, {0x54AF, 0x0002, 0x4E73});
    // Handler of vector 2 (bus error): bgnd
    put(board, 0x100300, {0x4AFA});
    ASSERT_EQ(BCM_WrReg("VBR", 0x100400), 0u);
    ASSERT_TRUE(board.write16(0x100400 + 4 * 4, 0x0010));
    ASSERT_TRUE(board.write16(0x100400 + 4 * 4 + 2, 0x0200));
    ASSERT_TRUE(board.write16(0x100400 + 2 * 4, 0x0010));
    ASSERT_TRUE(board.write16(0x100400 + 2 * 4 + 2, 0x0300));
    run_to_stop();
    EXPECT_EQ(reg("D1 "), 9u) << "back behind the illegal instruction";
    EXPECT_EQ(reg("A7 "), kStack);
    // The format 0 frame is still below the stack: SR, PC of the illegal word + 2, 0x0010.
    EXPECT_EQ(word(board, kStack - 8), 0x2700);
    EXPECT_EQ(word(board, kStack - 4), 0x0004);
    EXPECT_EQ(word(board, kStack - 2), 0x0010);

    // move.w 0x080000,d0: no memory there, a bus error with a format C frame.
    put(board, kCode, {0x3039, 0x0008, 0x0000});
    ASSERT_EQ(BCM_WrReg("PC ", kCode), 0u);
    run_to_stop();
    EXPECT_EQ(reg("PC "), 0x100302u);
    EXPECT_EQ(reg("A7 "), kStack - 24);
    EXPECT_EQ(word(board, kStack - 24 + 6), 0xC008);
    EXPECT_EQ(word(board, kStack - 24 + 8), 0x0008);  // faulted address 0x00080000
    EXPECT_EQ(word(board, kStack - 24 + 10), 0x0000);
}

TEST(BoardCpu, ADoubleBusFaultEntersBackgroundModeOrHaltsWithoutIt) {
    // An illegal instruction with the stack where nothing answers: the frame cannot be
    // written (a bus error), nor the bus error's frame: a double bus fault.
    sim::Board &board = ready({0x4AFC});
    ASSERT_EQ(BCM_WrReg("A7 ", 0x0FF000), 0u);
    EXPECT_LT(run_to_stop(), 10);
    EXPECT_TRUE(board.in_background());
    EXPECT_FALSE(board.halted());

    // Without background mode (a cable without the BKPT logic): the erased flash's reset
    // vectors fault at once, the CPU halts and a stop fails.
    sim::Board &plain = fresh_board("nobdm");
    bdm_reset();
    lpt_wait(lpt_base(1), 400);                  // the SIM's reset stretch is over
    EXPECT_EQ(bdm_getstat(), BDM_STAT_RUNNING);  // as the host sees it: no FREEZE
    EXPECT_FALSE(plain.bdm_enabled());
    EXPECT_TRUE(plain.halted());
    EXPECT_EQ(bdm_stop(), 0x00040000u);
    EXPECT_FALSE(plain.in_background());
}

TEST(BoardCpu, WithoutBackgroundModeBgndAndBkptAreExceptions) {
    sim::Board &board = fresh_board("nobdm");
    auto &flash = board.flash();
    auto set = [&](uint32_t adr, std::initializer_list<uint16_t> words) {
        for (uint16_t w : words) {
            flash[adr] = uint8_t(w >> 8);
            flash[adr + 1] = uint8_t(w);
            adr += 2;
        }
    };
    set(0, {0x0010, 0x1000, 0x0000, 0x0400});              // SSP 0x101000, PC 0x400
    set(4 * 4, {0x0000, 0x0500});                          // illegal instruction
    set(12 * 4, {0x0000, 0x0600});                         // hardware breakpoint
    set(0x400, {0x4AFA});                                  // bgnd
    set(0x500, {0x33FC, 0x4444, 0x0010, 0x0000, 0x60FE});  // move.w #$4444,$100000; bra.s *
    set(0x600, {0x33FC, 0x5555, 0x0010, 0x0002, 0x60FE});  // move.w #$5555,$100002; bra.s *
    bdm_reset();
    lpt_wait(lpt_base(1), 400);  // 100 us for the code to run
    EXPECT_EQ(bdm_getstat(), BDM_STAT_RUNNING);
    EXPECT_EQ(word(board, 0x100000), 0x4444);
    EXPECT_EQ(word(board, 0x100002), 0x0000);
    EXPECT_EQ(bdm_stop(), 0x00040000u) << "BKPT is a breakpoint exception: no FREEZE";
    EXPECT_EQ(word(board, 0x100002), 0x5555);
    // The frame of the breakpoint: PC in the bra.s * of the first handler.
    EXPECT_EQ(word(board, 0x101000 - 8 - 8 + 4), 0x0508);
}

TEST(BoardCpu, MovecReachesTheBoardsControlRegisters) {
    // lea $100400,a0; movec a0,vbr; movec vbr,d3; moveq #6,d4; movec d4,dfc; illegal
    sim::Board &board = ready(
        {0x41F9, 0x0010, 0x0400, 0x4E7B, 0x8801, 0x4E7A, 0x3801, 0x7806, 0x4E7B, 0x4001, 0x4AFC});
    put(board, 0x100200, {0x4AFA});
    put(board, 0x100400 + 16, {0x0010, 0x0200});
    run_to_stop();
    EXPECT_EQ(reg("VBR"), 0x100400u);
    EXPECT_EQ(reg("D3 "), 0x100400u);
    EXPECT_EQ(reg("DFC"), 6u);
    EXPECT_EQ(reg("PC "), 0x100202u) << "the illegal instruction went through the new VBR";
}

TEST(BoardCpu, CodeThatNeverStopsRunsAsTheClockGoes) {
    sim::Board &board = ready({0x60FE});  // bra.s *
    sim::BoardProbe probe{board};
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    uint64_t instructions = probe.instructions();
    lpt_wait(lpt_base(1), 4000000);  // 1 s of the board's time
    EXPECT_EQ(BCM_Running(), 1u);
    double per_second = board.clock_hz() / 6.0;
    EXPECT_NEAR(double(probe.instructions() - instructions), per_second, per_second / 100);
    EXPECT_EQ(BCM_Stop(), 0x0000FFFFu);
    EXPECT_EQ(reg("PC "), kCode);
}

TEST(BoardCpu, TheInternalRamModule) {
    sim::Board &board = stopped_board();
    bdm_reset();
    bdm_stop();
    uint16_t bar = 0;
    ASSERT_EQ(BCM_ReadWord(sim::kIramBar, &bar), 0u);
    EXPECT_EQ(bar, 0x0001) << "RAMDS: disabled after reset";
    uint8_t b = 0;
    EXPECT_EQ(BCM_ReadByte(0x200000, &b), 0x00010001u);
    ASSERT_EQ(BCM_WriteWord(sim::kIramBar, 0x2007), 0u);  // bits 2 and 1 read 0; RAMDS 1
    ASSERT_EQ(BCM_ReadWord(sim::kIramBar, &bar), 0u);
    EXPECT_EQ(bar, 0x2001);
    EXPECT_FALSE(board.iram_enabled());

    bdm_reset();
    bdm_stop();
    ASSERT_EQ(BCM_WriteWord(sim::kIramBar, 0x2010), 0u);  // 0x201000: on its 2 KiB boundary
    ASSERT_EQ(BCM_WriteWord(sim::kIramBar, 0x3000), 0u);  // only the first write counts
    EXPECT_EQ(board.iram_base(), 0x201000u);
    // The core runs code from it; the other half of its 4 KiB page is no memory.
    put(board, 0x201000,
        {0x7603, 0x3039, 0x0020, 0x1800, 0x4AFA});  // moveq #3,d3; move.w $201800,d0
    put(board, 0x100300, {0x4AFA});
    ASSERT_EQ(BCM_WrReg("VBR", 0x100400), 0u);
    put(board, 0x100400 + 8, {0x0010, 0x0300});
    ASSERT_EQ(BCM_WrReg("PC ", 0x201000), 0u);
    ASSERT_EQ(BCM_WrReg("A7 ", kStack), 0u);
    run_to_stop();
    EXPECT_EQ(reg("D3 "), 3u);
    EXPECT_EQ(reg("PC "), 0x100302u) << "bus error at 0x201800";
    EXPECT_EQ(BCM_ReadByte(0x201800, &b), 0x00010001u);
}

TEST(BoardCpu, BackgroundWritesReachTheFlashChipsCommands) {
    stopped_board();
    uint16_t w = 0;
    ASSERT_EQ(BCM_WriteWord(0xAAA, 0xAA), 0u);
    ASSERT_EQ(BCM_WriteWord(0x554, 0x55), 0u);
    ASSERT_EQ(BCM_WriteWord(0xAAA, 0x90), 0u);
    ASSERT_EQ(BCM_ReadWord(0, &w), 0u);
    EXPECT_EQ(w, sim::kFlashManufacturer);
    ASSERT_EQ(BCM_ReadWord(2, &w), 0u);
    EXPECT_EQ(w, sim::kFlashDeviceBottom);
    ASSERT_EQ(BCM_WriteByte(0, 0xF0), 0u);  // a byte cycle: the byte on both halves
    ASSERT_EQ(BCM_ReadWord(2, &w), 0u);
    EXPECT_EQ(w, 0xFFFF);
}

}  // namespace
