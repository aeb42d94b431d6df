// The board's CPU as a CPU32: the exception frames (vector, format, stacked PC, the
// instruction's address, where RTE continues), address errors, trace, the privilege check
// behind a switch to user mode, which instructions exist (run, or which vector), CMP2/CHK2
// with their condition codes, TBL and LPSTOP, the condition codes the board reads back, and
// FAR/PCC/ATEMP.
// Code is written here as machine words, as the CPU32 encodes them.
#include "bgndcom.h"
#include "board_words.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x100000;     // external RAM
constexpr uint32_t kData = 0x100800;     // operands
constexpr uint32_t kHandler = 0x100300;  // every vector: bgnd; rte
constexpr uint32_t kVbr = 0x100400;
constexpr uint32_t kStack = 0x102000;  // supervisor stack
constexpr uint32_t kUserStack = 0x103000;
constexpr uint16_t BGND = 0x4AFA;

// The target stopped with the code at kCode, every vector at the handler, the stacks set.
sim::Board &ready(const std::vector<uint16_t> &code) {
    sim::Board &board = stopped_board();
    put(board, kCode, code);
    put(board, kHandler, {BGND, 0x4E73});
    for (uint32_t v = 0; v < 256; ++v) put(board, kVbr + 4 * v, {0x0010, 0x0300});
    EXPECT_EQ(BCM_WrReg("VBR", kVbr), 0u);
    EXPECT_EQ(BCM_WrReg("PC ", kCode), 0u);
    EXPECT_EQ(BCM_WrReg("SR ", 0x2700), 0u);
    EXPECT_EQ(BCM_WrReg("A7 ", kStack), 0u);
    EXPECT_EQ(BCM_WrReg("USP", kUserStack), 0u);
    return board;
}

// GO, then status polls until FREEZE (bounded).
void run_to_stop() {
    EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
    for (int polls = 0; BCM_Running() == 1 && polls < 100000; ++polls) {
    }
    EXPECT_EQ(BCM_Running(), 0u) << "the code did not stop";
}

// ---- exception frames ----

struct FrameCase {
    const char *name;
    std::vector<uint16_t> code;
    std::vector<uint16_t> data;  // at kData
    unsigned vector;
    unsigned format;
    uint32_t pc;    // stacked PC, from kCode
    uint32_t insn;  // format $2: the instruction's address, from kCode
    bool again;     // RTE runs the instruction again (at its own address), so the handler
                    // is met again; otherwise it continues at the stacked PC, at a BGND
};

const FrameCase kFrames[] = {
    {"trap", {0x4E43, BGND}, {}, 35, 0x0, 2, 0, false},
    {"illegal", {0x4AFC, BGND}, {}, 4, 0x0, 0, 0, true},
    {"line_a", {0xA123, BGND}, {}, 10, 0x0, 0, 0, true},
    {"line_f", {0xF123, BGND}, {}, 11, 0x0, 0, 0, true},
    {"bkpt", {0x484B, BGND}, {}, 4, 0x0, 0, 0, true},
    // divu.w #0,d0
    {"divu_w", {0x80FC, 0x0000, BGND}, {}, 5, 0x2, 4, 0, false},
    // moveq #0,d1; divu.l d1,d0
    {"divu_l", {0x7200, 0x4C41, 0x0000, BGND}, {}, 5, 0x2, 6, 2, false},
    // moveq #-1,d0; chk.w d1,d0
    {"chk", {0x70FF, 0x4181, BGND}, {}, 6, 0x2, 4, 2, false},
    // moveq #5,d0; lea kData,a0; chk2.w (a0),d0 with bounds 10, 20
    {"chk2",
     {0x7005, 0x41F9, 0x0010, 0x0800, 0x02D0, 0x0800, BGND},
     {10, 20},
     6,
     0x2,
     12,
     8,
     false},
    // move #2,ccr (V); trapv
    {"trapv", {0x44FC, 0x0002, 0x4E76, BGND}, {}, 7, 0x2, 6, 4, false},
    // trapt
    {"trapt", {0x50FC, BGND}, {}, 7, 0x2, 2, 0, false},
    // move #4,ccr (Z); trapeq.w #$1234
    {"trapeq_w", {0x44FC, 0x0004, 0x57FA, 0x1234, BGND}, {}, 7, 0x2, 8, 4, false},
    // andi #$dfff,sr (to user mode); move #$2700,sr: privileged, in the same stretch
    {"privilege", {0x027C, 0xDFFF, 0x46FC, 0x2700, BGND}, {}, 8, 0x0, 4, 0, true},
    // ori #$8000,sr (T1); moveq #1,d0: traced
    {"trace", {0x007C, 0x8000, 0x7001, BGND}, {}, 9, 0x2, 6, 4, false},
};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, VectorFormatStackedPcAndWhereRteContinues) {
    const FrameCase &c = GetParam();
    sim::Board &board = ready(c.code);
    put(board, kData, c.data);
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2) << "in the handler";
    uint32_t sp = reg("A7 ");
    unsigned words = c.format == 0x2 ? 6 : 4;
    EXPECT_EQ(sp, kStack - 2 * words);
    EXPECT_EQ(word(board, sp + 6), uint16_t(c.format << 12 | c.vector * 4));
    EXPECT_EQ(longword(board, sp + 2), kCode + c.pc) << "stacked PC";
    if (c.format == 0x2) {
        EXPECT_EQ(longword(board, sp + 8), kCode + c.insn) << "instruction";
    }
    EXPECT_EQ(reg("SR ") & 0xE000, 0x2000u) << "supervisor, trace off in the handler";

    run_to_stop();  // rte
    if (c.again) {
        EXPECT_EQ(reg("PC "), kHandler + 2) << "the instruction ran again";
        EXPECT_EQ(longword(board, reg("A7 ") + 2), kCode + c.pc);
    } else {
        EXPECT_EQ(reg("PC "), kCode + c.pc + 2) << "at the BGND of the stacked PC";
        EXPECT_EQ(reg("A7 "), kStack);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu32, Frames, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase> &i) { return i.param.name; });

// ---- address errors: the format $C frame ----

struct AddressErrorCase {
    const char *name;
    std::vector<uint16_t> code;
    uint32_t fault;  // the address of the failed access
    bool write;
    uint32_t insn;        // from kCode: the instruction that faulted (the jump, for a fetch)
    uint32_t pushed = 0;  // bytes on the stack below the frame (BSR's return address)
};

const AddressErrorCase kAddressErrors[] = {
    // lea kData+1,a0; move.w (a0),d0
    {"read_word", {0x41F9, 0x0010, 0x0801, 0x3010, BGND}, kData + 1, false, 6},
    // lea kData+1,a0; move.l d0,(a0)
    {"write_long", {0x41F9, 0x0010, 0x0801, 0x2080, BGND}, kData + 1, true, 6},
    // lea $ff000000+kData+1,a0; move.w (a0),d0: through a 24-bit alias
    {"alias_read", {0x41F9, 0xFF10, 0x0801, 0x3010, BGND}, 0xFF100801, false, 6},
    // move.w d0,(0xFB05).w: a module register's odd address
    {"register_write", {0x31C0, 0xFB05, BGND}, 0xFFFFFB05, true, 0},
    // lea kData+1,a0; jmp (a0)
    {"jmp", {0x41F9, 0x0010, 0x0801, 0x4ED0, BGND}, kData + 1, false, 6},
    // bsr.s to kCode+3
    {"bsr", {0x6101, BGND, BGND}, kCode + 3, false, 0, 4},
    // move.l #kData+1,-(a7); rts
    {"rts", {0x2F3C, 0x0010, 0x0801, 0x4E75, BGND}, kData + 1, false, 6},
    // move.w #0,-(a7); move.l #kData+1,-(a7); move.w #$2700,-(a7); rte
    {"rte",
     {0x3F3C, 0x0000, 0x2F3C, 0x0010, 0x0801, 0x3F3C, 0x2700, 0x4E73, BGND},
     kData + 1,
     false,
     14},
};

class AddressErrors : public testing::TestWithParam<AddressErrorCase> {};

TEST_P(AddressErrors, TakeVectorThreeWithTheFormatCFrame) {
    const AddressErrorCase &c = GetParam();
    sim::Board &board = ready(c.code);
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    uint32_t sp = reg("A7 ");
    EXPECT_EQ(sp, kStack - c.pushed - 24);
    EXPECT_EQ(word(board, sp + 6), 0xC00C);
    EXPECT_EQ(longword(board, sp + 8), c.fault) << "faulted address";
    EXPECT_EQ(longword(board, sp + 16), kCode + c.insn) << "instruction";
    EXPECT_EQ(word(board, sp + 22) & 0x0040, c.write ? 0 : 0x0040) << "RW";
    // The chip records the fault for the background commands (PCC is the BGND's, by which
    // the handler entered background mode).
    EXPECT_EQ(board.cpu().far, c.fault);
    EXPECT_EQ(board.cpu().atemp, sp);
    EXPECT_EQ(board.cpu().pcc, kHandler);
}

INSTANTIATE_TEST_SUITE_P(Cpu32, AddressErrors, testing::ValuesIn(kAddressErrors),
                         [](const testing::TestParamInfo<AddressErrorCase> &i) {
                             return i.param.name;
                         });

TEST(Cpu32Faults, ABusErrorAndADoubleBusFaultRecordFarPccAndAtemp) {
    // nop; move.w $80000,d0: nothing answers there
    sim::Board &board = ready({0x4E71, 0x3039, 0x0008, 0x0000, BGND});
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    EXPECT_EQ(board.cpu().far, 0x80000u);
    EXPECT_EQ(board.cpu().atemp, kStack - 24);
    EXPECT_EQ(word(board, kStack - 24 + 6), 0xC008);

    // The same with the stack where nothing answers: the frame faults too.
    sim::Board &again = ready({0x4E71, 0x3039, 0x0008, 0x0000, BGND});
    ASSERT_EQ(BCM_WrReg("A7 ", 0x0FF000), 0u);
    run_to_stop();
    EXPECT_TRUE(again.in_background()) << "double bus fault";
    EXPECT_EQ(again.cpu().pcc, kCode + 2);
    EXPECT_EQ(again.cpu().atemp, 0x0FF000u - 24);
    EXPECT_EQ(again.cpu().far, 0x0FF000u - 24);
}

// ---- instruction membership ----

constexpr unsigned kRuns = 0;

struct MemberCase {
    const char *name;
    std::vector<uint16_t> code;  // ends in BGND where it runs
    unsigned vector;             // kRuns: it runs to the BGND behind it
    uint32_t d0 = 0;             // D0 afterwards, where it runs
};

const MemberCase kMembers[] = {
    {"bfextu", {0xE9C0, 0x0000, BGND}, 4},
    {"bfins", {0xEFC0, 0x0000, BGND}, 4},
    {"cas_l", {0x0ED0, 0x0000, BGND}, 4},
    {"cas2_l", {0x0EFC, 0x0000, 0x0000, BGND}, 4},
    {"callm", {0x06D0, 0x0000, BGND}, 4},
    {"rtm", {0x06C0, BGND}, 4},
    {"pack", {0x8141, 0x0000, BGND}, 4},
    {"unpk", {0x8181, 0x0000, BGND}, 4},
    {"bkpt_0", {0x4848, BGND}, 4},
    {"bkpt_7", {0x484F, BGND}, 4},
    // move.l ([a0]),d0: memory indirect
    {"memory_indirect", {0x2030, 0x0151, BGND}, 4},
    // move.l d0,([4,a0],d1.l): memory indirect on MOVE's destination
    {"memory_indirect_dest", {0x2180, 0x1922, 0x0004, BGND}, 4},
    {"coprocessor", {0xF200, 0x0000, BGND}, 11},
    // TBL's table form takes a control mode only: with a data register it is no TBL
    {"tbl_table_form_dn", {0xF800, 0x0100, BGND}, 11},
    {"tbl_size_3", {0xF810, 0x01C0, BGND}, 11},
    {"line_f_erased", {0xFFFF, BGND}, 11},
    // lea kData,a0; moveq #1,d0; move.l 4(a0,d0.l*4),d0 with (bd,An,Xn): a CPU32 address
    {"base_displacement",
     {0x41F9, 0x0010, 0x0800, 0x7001, 0x2030, 0x0D20, 0x0004, BGND},
     kRuns,
     0x12345678},
    // moveq #-2,d0; extb.l d0
    {"extb_l", {0x70FE, 0x49C0, BGND}, kRuns, 0xFFFFFFFE},
    // moveq #7,d0; moveq #6,d1; muls.l d1,d0
    {"muls_l", {0x7007, 0x7206, 0x4C01, 0x0800, BGND}, kRuns, 42},
    // moveq #100,d0; moveq #7,d1; divu.l d1,d0
    {"divu_l", {0x7064, 0x7207, 0x4C41, 0x0000, BGND}, kRuns, 14},
    // link.l a6,#-8; moveq #3,d0; unlk a6
    {"link_l", {0x480E, 0xFFFF, 0xFFF8, 0x7003, 0x4E5E, BGND}, kRuns, 3},
    // bsr.s 1f; moveq #9,d0; bra.s 2f; 1: rtd #0; 2: bgnd
    {"rtd", {0x6104, 0x7009, 0x6004, 0x4E74, 0x0000, BGND}, kRuns, 9},
    // moveq #13,d0; movec d0,sfc; moveq #0,d0; movec sfc,d0 (3 bits)
    {"movec", {0x700D, 0x4E7B, 0x0000, 0x7000, 0x4E7A, 0x0000, BGND}, kRuns, 5},
    // lea kData,a0; moveq #5,d0; movec d0,sfc; moves.l (a0),d0
    {"moves",
     {0x41F9, 0x0010, 0x0800, 0x7005, 0x4E7B, 0x0000, 0x0E90, 0x0000, BGND},
     kRuns,
     0x00000000},
};

class Members : public testing::TestWithParam<MemberCase> {};

TEST_P(Members, RunOrTakeTheirVector) {
    const MemberCase &c = GetParam();
    sim::Board &board = ready(c.code);
    put(board, kData, {0x0000, 0x0000, 0x0000, 0x0000, 0x1234, 0x5678});
    run_to_stop();
    if (c.vector == kRuns) {
        EXPECT_EQ(reg("PC "), kCode + 2 * uint32_t(c.code.size())) << "ran to its BGND";
        EXPECT_EQ(reg("D0 "), c.d0);
        return;
    }
    ASSERT_EQ(reg("PC "), kHandler + 2);
    uint32_t sp = reg("A7 ");
    EXPECT_EQ(word(board, sp + 6), uint16_t(c.vector * 4));
    EXPECT_EQ(longword(board, sp + 2), kCode) << "the instruction's own address";
}

INSTANTIATE_TEST_SUITE_P(Cpu32, Members, testing::ValuesIn(kMembers),
                         [](const testing::TestParamInfo<MemberCase> &i) { return i.param.name; });

// ---- CMP2 and CHK2 ----

struct BoundsCase {
    const char *name;
    uint16_t op;                   // cmp2/chk2 <size> (a0)
    uint16_t ext;                  // the register, CHK2 bit
    uint32_t rn;                   // its value
    std::vector<uint16_t> bounds;  // at kData
    bool z, c;
    bool trap;  // CHK2 out of bounds
};

const BoundsCase kBounds[] = {
    {"byte_inside", 0x00D0, 0x0000, 15, {0x0A14}, false, false, false},
    {"byte_lower", 0x00D0, 0x0000, 10, {0x0A14}, true, false, false},
    {"byte_upper", 0x00D0, 0x0000, 0x20, {0x0A20}, true, false, false},
    {"byte_below", 0x00D0, 0x0000, 9, {0x0A14}, false, true, false},
    {"byte_above_in_low_byte_only", 0x00D0, 0x0000, 0x1215, {0x0A14}, false, true, false},
    {"byte_signed", 0x00D0, 0x0000, 0xFF, {0xF010}, false, false, false},
    {"word_inside", 0x02D0, 0x0000, 0x1234, {0x1000, 0x2000}, false, false, false},
    {"word_above", 0x02D0, 0x0000, 0x2001, {0x1000, 0x2000}, false, true, false},
    {"long_inside", 0x04D0, 0x0000, 0x10000, {0x0000, 0x8000, 0x0001, 0x8000}, false, false, false},
    {"long_below", 0x04D0, 0x0000, 0x7FFF, {0x0000, 0x8000, 0x0001, 0x8000}, false, true, false},
    // an address register: word bounds sign-extended, compared in 32 bits
    {"address_word", 0x02D0, 0x9000, 0xFFFFFFF8, {0xFFF0, 0x0010}, false, false, false},
    {"address_word_high", 0x02D0, 0x9000, 0x0000FFF8, {0xFFF0, 0x0010}, false, true, false},
    {"chk2_inside", 0x02D0, 0x0800, 0x1500, {0x1000, 0x2000}, false, false, false},
    {"chk2_outside", 0x02D0, 0x0800, 0x0500, {0x1000, 0x2000}, false, true, true},
};

class Bounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, Cmp2AndChk2SetZAndC) {
    const BoundsCase &c = GetParam();
    // lea kData,a0; <op> (a0),rn; bgnd
    sim::Board &board = ready({0x41F9, 0x0010, 0x0800, c.op, c.ext, BGND});
    put(board, kData, c.bounds);
    ASSERT_EQ(BCM_WrReg("D0 ", c.rn), 0u);
    ASSERT_EQ(BCM_WrReg("A1 ", c.rn), 0u);
    ASSERT_EQ(BCM_WrReg("SR ", 0x271A), 0u);  // X N V set: they stay
    run_to_stop();
    uint32_t sr = reg("SR ");
    if (c.trap) {
        ASSERT_EQ(reg("PC "), kHandler + 2);
        uint32_t sp = reg("A7 ");
        EXPECT_EQ(word(board, sp + 6), 0x2018);
        EXPECT_EQ(longword(board, sp + 2), kCode + 10);
        EXPECT_EQ(longword(board, sp + 8), kCode + 6);
        sr = word(board, sp);
    } else {
        EXPECT_EQ(reg("PC "), kCode + 12);
    }
    EXPECT_EQ(sr & 0x1F, 0x1Au | (c.z ? 0x04 : 0) | (c.c ? 0x01 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cpu32, Bounds, testing::ValuesIn(kBounds),
                         [](const testing::TestParamInfo<BoundsCase> &i) { return i.param.name; });

// ---- the condition codes the board reads back ----

struct FlagsCase {
    const char *name;
    std::vector<uint16_t> code;  // then BGND
    uint32_t ccr;
};

const FlagsCase kFlags[] = {
    {"moveq_zero", {0x7000}, 0x04},
    {"moveq_negative", {0x70FF}, 0x08},
    {"addq_l_overflow", {0x203C, 0x7FFF, 0xFFFF, 0x5280}, 0x0A},
    {"addq_b_carry", {0x70FF, 0x5200}, 0x15},
    {"subq_l_borrow", {0x7000, 0x5380}, 0x19},
    {"subq_w_borrow", {0x7000, 0x5340}, 0x19},
    {"cmp_l_equal", {0x7005, 0x0C80, 0x0000, 0x0005}, 0x04},
    {"cmpi_b_less", {0x7001, 0x0C00, 0x0002}, 0x09},
    {"cmpi_w_overflow", {0x303C, 0x8000, 0x0C40, 0x0001}, 0x02},
    {"cmp_keeps_x", {0x44FC, 0x0010, 0x7001, 0xB081}, 0x10},
    {"move_to_ccr", {0x44FC, 0x001F}, 0x1F},
    {"negx", {0x44FC, 0x0010, 0x7000, 0x4080}, 0x19},
};

class Flags : public testing::TestWithParam<FlagsCase> {};

TEST_P(Flags, StayAcrossBackgroundMode) {
    const FlagsCase &c = GetParam();
    std::vector<uint16_t> code = c.code;
    code.push_back(BGND);
    ready(code);
    ASSERT_EQ(BCM_WrReg("D1 ", 0), 0u);
    run_to_stop();
    EXPECT_EQ(reg("PC "), kCode + 2 * uint32_t(code.size()));
    EXPECT_EQ(reg("SR ") & 0x1F, c.ccr);
}

INSTANTIATE_TEST_SUITE_P(Cpu32, Flags, testing::ValuesIn(kFlags),
                         [](const testing::TestParamInfo<FlagsCase> &i) { return i.param.name; });

TEST(Cpu32Trace, EveryInstructionEndsInTheTraceException) {
    // Handler of vector 9: addq.l #1,d7; rte. Code: ori #$8000,sr; moveq #1,d0; moveq #2,d1;
    // nop; andi #$7fff,sr; moveq #3,d2; bgnd
    sim::Board &board =
        ready({0x007C, 0x8000, 0x7001, 0x7202, 0x4E71, 0x027C, 0x7FFF, 0x7403, BGND});
    put(board, 0x100200, {0x5287, 0x4E73});
    put(board, kVbr + 9 * 4, {0x0010, 0x0200});
    ASSERT_EQ(BCM_WrReg("D7 ", 0), 0u);
    run_to_stop();
    EXPECT_EQ(reg("PC "), kCode + 18);
    EXPECT_EQ(reg("D2 "), 3u);
    EXPECT_EQ(reg("D7 "), 4u) << "moveq, moveq, nop and the andi that ended the trace";
    EXPECT_EQ(reg("A7 "), kStack);
}

// Trace on change of flow (T0 alone): only the BSR, the RTS and the BRA end in the trace
// exception.
TEST(Cpu32Trace, T0TracesTheChangesOfFlowOnly) {
    // Handler of vector 9: addq.l #1,d7; rte. Code: ori #$4000,sr; moveq #1,d0; bsr.s 1f;
    // moveq #2,d1; bra.s 2f; 1: moveq #3,d2; rts; 2: andi #$3fff,sr; bgnd
    sim::Board &board = ready(
        {0x007C, 0x4000, 0x7001, 0x6104, 0x7202, 0x6004, 0x7403, 0x4E75, 0x027C, 0x3FFF, BGND});
    put(board, 0x100200, {0x5287, 0x4E73});
    put(board, kVbr + 9 * 4, {0x0010, 0x0200});
    ASSERT_EQ(BCM_WrReg("D7 ", 0), 0u);
    run_to_stop();
    EXPECT_EQ(reg("PC "), kCode + 22);
    EXPECT_EQ(reg("D0 ") + reg("D1 ") + reg("D2 "), 6u);
    EXPECT_EQ(reg("D7 "), 3u) << "bsr, rts and bra";
    EXPECT_EQ(reg("A7 "), kStack);
}

// ---- words the engine's translator cannot take ----

// A 68881 word (here FBcc.W with condition 0x20, on which the engine's translator crashed)
// that the target's own code stores and then runs in the middle of a block, and one met at
// an odd address by a jump: the line-F exception at its address, and the address error.
TEST(Cpu32Translator, StoredAndOddFpuWordsEndInTheirExceptions) {
    // move.w #$F2A0,d0; move.w d0,kCode+0x20; jmp kCode+0x1E; nop x 8
    sim::Board &board = ready({0x303C, 0xF2A0, 0x33C0, 0x0010, 0x0020, 0x4EF9, 0x0010, 0x001E,
                               0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71});
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    uint32_t sp = reg("A7 ");
    EXPECT_EQ(word(board, sp + 6), 11u * 4);
    EXPECT_EQ(longword(board, sp + 2), kCode + 0x20);

    // moveq #1,d0; bra.s to the odd byte behind it, which begins 0xF2A0 (0x??F2, 0xA0??)
    sim::Board &odd = ready({0x7001, 0x6001, 0x00F2, 0xA000, 0x4E71, BGND});
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    sp = reg("A7 ");
    EXPECT_EQ(word(odd, sp + 6), 0xC00C) << "address error, format $C";
    EXPECT_EQ(longword(odd, sp + 8), kCode + 5);
}

// ---- TBL ----

enum class TblForm { Table, Registers };

struct TblCase {
    const char *name;
    TblForm form;
    unsigned size;  // 0 B, 1 W, 2 L
    bool is_signed, rounded;
    uint32_t dx;      // before: index in 15-8 (the table form's), fraction in 7-0
    uint32_t e0, e1;  // E(n), E(n+1): at the table's entry n, or in D2 and D3
    uint32_t result;  // Dx afterwards
    bool n, z, v;     // C is always cleared, X kept
};

// Hand-worked: rounded Y = E(n) + ((E(n+1) - E(n)) x f) / 256, rounded up at one half;
// unrounded E(n) x 256 + (E(n+1) - E(n)) x f.
const TblCase kTbl[] = {
    // The manual's example: entries 1669 and 1679 at index 0xA3, f = 0x80: 1674.
    {"manual_example", TblForm::Table, 1, false, true, 0x0000A380, 1669, 1679, 0x0000068A, false,
     false, false},
    // 10 + 3 x 0.5 = 11.5, rounded up at one half; the rest of Dx is kept
    {"byte_rising_half", TblForm::Table, 0, false, true, 0x12340180, 10, 13, 0x1234010C, false,
     false, false},
    // 200 - 100 x 0.25 = 175: falling unsigned entries; N from the result's top bit
    {"byte_falling", TblForm::Table, 0, false, true, 0x00000040, 200, 100, 0x000000AF, true, false,
     false},
    // -1000 + 2000 x 0.75 = 500
    {"word_signed", TblForm::Table, 1, true, true, 0x000002C0, 0xFC18, 0x03E8, 0x000001F4, false,
     false, false},
    // 1000 - 1000 / 256 = 996.09: 996
    {"word_falling_registers", TblForm::Registers, 1, false, true, 0x00000001, 1000, 0, 0x000003E4,
     false, false, false},
    // -3 - 0.5 = -3.5, rounded up: -3
    {"byte_signed_half", TblForm::Registers, 0, true, true, 0x00000080, 0xFD, 0xFC, 0x000000FD,
     true, false, false},
    // 5 - 10 x 0.5 = 0: Z; the register form ignores the index
    {"byte_zero_registers", TblForm::Registers, 0, true, true, 0x1234AB80, 5, 0xFB, 0x1234AB00,
     false, true, false},
    // entry 1 of a table of longs: 0x80000000, N
    {"long_index", TblForm::Table, 2, false, true, 0x00000100, 0x80000000, 0, 0x80000000, true,
     false, false},
    // 0x40000000 + 0x3FFFFFFF x 0.25 = 0x4FFFFFFF.C0: 0x50000000
    {"long_signed", TblForm::Table, 2, true, true, 0x00000040, 0x40000000, 0x7FFFFFFF, 0x50000000,
     false, false, false},
    // 10 x 256 + 10 x 64 = 0x0C80, zero-extended over all of Dx
    {"unrounded_byte", TblForm::Table, 0, false, false, 0xFFFF0140, 10, 20, 0x00000C80, false,
     false, false},
    // -3 x 256 - 128 = -896, sign-extended
    {"unrounded_byte_signed", TblForm::Registers, 0, true, false, 0x00000080, 0xFD, 0xFC,
     0xFFFFFC80, true, false, false},
    // halfway from 32767 to -32768: -0.5, integer -1 and fraction 0x80
    {"unrounded_word_signed", TblForm::Table, 1, true, false, 0x00000080, 0x7FFF, 0x8000,
     0xFFFFFF80, true, false, false},
    // 0x1000 x 256 + 0x1000 x 64 = 0x140000
    {"unrounded_long", TblForm::Registers, 2, true, false, 0x00000040, 0x1000, 0x2000, 0x00140000,
     false, false, false},
    // 0x01000000 x 256 has 25 integer bits: V, the low 32 bits 0
    {"unrounded_long_overflow", TblForm::Registers, 2, false, false, 0x00000000, 0x01000000,
     0x01000000, 0x00000000, false, true, true},
};

class Tbl : public testing::TestWithParam<TblCase> {};

// Dx is D1; the table is at kData (lea kData,a0; tbl <size> (a0),d1), the registers D2:D3.
// X, V and C are set before: X stays, C is cleared, V tells the unrounded long's overflow.
TEST_P(Tbl, InterpolatesRoundsAndSetsTheConditionCodes) {
    const TblCase &c = GetParam();
    uint16_t ext =
        uint16_t(0x1000 | (c.is_signed ? 0x0800 : 0) | (c.rounded ? 0 : 0x0400) | c.size << 6);
    std::vector<uint16_t> code;
    if (c.form == TblForm::Table)
        code = {0x41F9, uint16_t(kData >> 16),  uint16_t(kData),
                0xF810, uint16_t(ext | 0x0100), BGND};
    else
        code = {0xF802, uint16_t(ext | 3), BGND};
    sim::Board &board = ready(code);
    unsigned bytes = 1u << c.size;
    uint32_t entry = kData + (c.form == TblForm::Table ? ((c.dx >> 8) & 0xFF) * bytes : 0);
    for (unsigned k = 0; k < 2; ++k) {
        uint32_t e = k ? c.e1 : c.e0;
        for (unsigned i = 0; i < bytes; ++i)
            board.write8(entry + k * bytes + i, uint8_t(e >> (8 * (bytes - 1 - i))));
    }
    ASSERT_EQ(BCM_WrReg("D1 ", c.dx), 0u);
    ASSERT_EQ(BCM_WrReg("D2 ", c.e0), 0u);
    ASSERT_EQ(BCM_WrReg("D3 ", c.e1), 0u);
    ASSERT_EQ(BCM_WrReg("SR ", 0x2713), 0u);  // X, V, C
    run_to_stop();
    EXPECT_EQ(reg("PC "), kCode + 2 * uint32_t(code.size())) << "ran to its BGND";
    EXPECT_EQ(reg("D1 "), c.result) << std::hex << reg("D1 ");
    uint32_t ccr = reg("SR ") & 0x1F;
    EXPECT_EQ(ccr, 0x10u | (c.n ? 8 : 0) | (c.z ? 4 : 0) | (c.v ? 2 : 0)) << std::hex << ccr;
}

INSTANTIATE_TEST_SUITE_P(Cpu32, Tbl, testing::ValuesIn(kTbl),
                         [](const testing::TestParamInfo<TblCase> &i) { return i.param.name; });

// A table where nothing answers: the bus error, at the entry's address, the TBL's own PC.
TEST(Cpu32Tbl, ATableWhereNothingAnswersTakesTheBusError) {
    // tblu.w (0x80000).l,d1 with index 1: the entry at 0x80002
    sim::Board &board = ready({0xF839, 0x1140, 0x0008, 0x0000, BGND});
    ASSERT_EQ(BCM_WrReg("D1 ", 0x0100), 0u);
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    uint32_t sp = reg("A7 ");
    EXPECT_EQ(word(board, sp + 6), 0xC008);
    EXPECT_EQ(longword(board, sp + 8), 0x80002u) << "fault address";
    EXPECT_EQ(board.cpu().far, 0x80002u);
}

// ---- LPSTOP ----

// LPSTOP loads SR and stops the CPU; BKPT (the host's stop) enters background mode with the
// PC behind it (*recalled*). In user mode it takes the privilege violation.
TEST(Cpu32Lpstop, StopsUntilBkptWithTheNewSr) {
    sim::Board &board = ready({0xF800, 0x01C0, 0x2504, BGND});
    EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
    for (int polls = 0; polls < 1000; ++polls) ASSERT_EQ(BCM_Running(), 1u) << "stopped";
    EXPECT_EQ(BCM_Stop(), 0x0000FFFFu);
    EXPECT_TRUE(board.in_background());
    EXPECT_EQ(reg("PC "), kCode + 6);
    EXPECT_EQ(reg("SR ") & 0xFFFF, 0x2504u);

    // andi #$dfff,sr (user mode); lpstop #$2700
    ready({0x027C, 0xDFFF, 0xF800, 0x01C0, 0x2700, BGND});
    run_to_stop();
    ASSERT_EQ(reg("PC "), kHandler + 2);
    uint32_t sp = reg("A7 ");
    EXPECT_EQ(word(*lpt_sim_board(), sp + 6), 8u * 4) << "privilege violation";
    EXPECT_EQ(longword(*lpt_sim_board(), sp + 2), kCode + 4) << "the LPSTOP's own address";
}

}  // namespace
