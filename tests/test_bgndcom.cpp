// bgndcom against the simulated board (memory and register commands, run control, start),
// and against a scripted target for the answers a healthy board never gives.
#include "bgndcom.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

// ---- register names ----

TEST(BgndcomNames, TableRowsInOrder) {
    // Names are three characters long, short ones padded with a blank; names[i] and words[i]
    // describe the same row.
    const char *names[] = {"PC ", "USP", "SSP", "VBR", "SR ", "SFC", "DFC", "D0 ",
                           "D1 ", "D2 ", "D3 ", "D4 ", "D5 ", "D6 ", "D7 ", "A0 ",
                           "A1 ", "A2 ", "A3 ", "A4 ", "A5 ", "A6 ", "A7 "};
    const uint16_t words[] = {0x2480, 0x248C, 0x248D, 0x248A, 0x248B, 0x248E, 0x248F, 0x2080,
                              0x2081, 0x2082, 0x2083, 0x2084, 0x2085, 0x2086, 0x2087, 0x2088,
                              0x2089, 0x208A, 0x208B, 0x208C, 0x208D, 0x208E, 0x208F};
    for (int i = 0; i < 23; ++i) {
        EXPECT_STREQ(regnames[i].real, names[i]) << i;
        EXPECT_EQ(regnames[i].bdm_replace, words[i]) << i;
    }
    // The row after the last register has an empty name and a zero word. Loops over the table stop
    // at that zero, as WriteAndReadEveryRegisterByName does.
    EXPECT_STREQ(regnames[23].real, "");
    EXPECT_EQ(regnames[23].bdm_replace, 0);
}

// Zero stands for an unknown name. "PC" and "PC  " fail because the blank is part of the name and
// the length has to be three.
TEST(BgndcomNames, ReplaceregIgnoresCaseButNotLength) {
    struct Case {
        const char *name;
        uint16_t word;
    };
    const Case cases[] = {
        {"PC ", 0x2480}, {"pc ", 0x2480}, {"Pc ", 0x2480}, {"PC", 0}, {"PC  ", 0}, {"sfc", 0x248E},
        {"a7 ", 0x208F}, {"D0 ", 0x2080}, {"D8 ", 0},      {"", 0},   {"XYZ", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(replacereg(c.name), c.word) << '"' << c.name << '"';
}

// ---- memory commands ----

TEST(BgndcomMemory, WritesAndReadsBackEverySize) {
    sim::Board &board = stopped_board();
    const uint32_t ram = sim::kRamBase;
    // The byte goes to an odd address, the word and the long to even ones, so together they fill
    // offsets 1 to 7 and leave offset 0 untouched.
    EXPECT_EQ(BCM_WriteByte(ram + 1, 0xAB), 0u);
    EXPECT_EQ(BCM_WriteWord(ram + 2, 0xCDEF), 0u);
    EXPECT_EQ(BCM_WriteLong(ram + 4, 0x12345678), 0u);
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t l = 0;
    EXPECT_EQ(BCM_ReadByte(ram + 1, &b), 0u);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(BCM_ReadWord(ram + 2, &w), 0u);
    EXPECT_EQ(w, 0xCDEF);
    EXPECT_EQ(BCM_ReadLong(ram + 4, &l), 0u);
    EXPECT_EQ(l, 0x12345678u);
    EXPECT_EQ(BCM_ReadLong(ram, &l), 0u);  // big-endian: 00 AB CD EF
    EXPECT_EQ(l, 0x00ABCDEFu);
    uint8_t mem[8];
    // Looks at the memory directly on the board, so that an error made alike by the write and the
    // read commands cannot cancel itself out.
    for (int i = 0; i < 8; ++i) board.read8(ram + i, mem[i]);
    const uint8_t expected[8] = {0x00, 0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(mem, expected, 8), 0);
}

// Compares the 16-bit words each command puts on the wire: the command word, the address high half
// first, the data, then zero words during which the answer comes back. ReadLong needs two of
// those, one for each half of its result, and ReadByte one.
TEST(BgndcomMemory, FramesOfEachCommand) {
    struct Case {
        const char *name;
        uint32_t (*run)();
        std::vector<uint16_t> words;
    };
    // Static, because the cases hold plain function pointers: a lambda converts to one only if it
    // captures nothing, and statics can be used without a capture.
    static uint8_t b;
    static uint32_t l;
    const Case cases[] = {
        {"WriteByte",
         [] { return BCM_WriteByte(0x00100010, 0xAB); },
         {0x1800, 0x0010, 0x0010, 0x00AB, 0x0000}},
        {"WriteLong",
         [] { return BCM_WriteLong(0x00100010, 0xCAFE1234); },
         {0x1880, 0x0010, 0x0010, 0xCAFE, 0x1234, 0x0000}},
        {"ReadByte", [] { return BCM_ReadByte(0x00100010, &b); }, {0x1900, 0x0010, 0x0010, 0x0000}},
        {"ReadLong",
         [] { return BCM_ReadLong(0x00100010, &l); },
         {0x1980, 0x0010, 0x0010, 0x0000, 0x0000}},
        {"FillByte", [] { return BCM_FillByte(0xAB); }, {0x1C00, 0x00AB, 0x0000}},
        {"FillLong", [] { return BCM_FillLong(0x11223344); }, {0x1C80, 0x1122, 0x3344, 0x0000}},
        {"DumpByte", [] { return BCM_DumpByte(&b); }, {0x1D00, 0x0000}},
        {"DumpLong", [] { return BCM_DumpLong(&l); }, {0x1D80, 0x0000, 0x0000}},
        {"WrReg", [] { return BCM_WrReg("D1 ", 0x00010200); }, {0x2081, 0x0001, 0x0200, 0x0000}},
        {"RdReg", [] { return BCM_RdReg("A0 ", &l); }, {0x2188, 0x0000, 0x0000}},
        {"Nop", [] { return BCM_Nop() == 0x0000FFFF ? 0u : 1u; }, {0x0000}},
    };
    for (const Case &c : cases) {
        host::SimTarget &target = stopped_target();
        BCM_WriteByte(0x00100010, 0);  // a block address for DUMP and FILL
        // Cleared after the preparing write, so that its frames do not count among those of the
        // command under test.
        target.cable.clear_trace();
        target.cable.set_trace(true);
        // BCM_Nop() answers 0x0000FFFF on success where the others return 0; its lambda turns that
        // into 0 so that one check serves the whole table.
        EXPECT_EQ(c.run(), 0u) << c.name;
        EXPECT_EQ(words_sent(target.cable.trace()), c.words) << c.name;
    }
}

TEST(BgndcomMemory, BlockWithFillAndDumpUsesTheTargetsAddressAdvance) {
    sim::Board &board = stopped_board();
    sim::BoardProbe probe{board};
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(BCM_WriteByte(0x00100100, data[0]), 0u);
    // No address is sent here: after the write at 0x100100 the four fills land on 0x100101 to
    // 0x100104.
    for (int i = 1; i < 5; ++i) ASSERT_EQ(BCM_FillByte(data[i]), 0u);
    // The same with mixed sizes: the word at 0x100200, the filled word at 0x100202 and the filled
    // long at 0x100204.
    ASSERT_EQ(BCM_WriteWord(0x00100200, 0x1111), 0u);
    ASSERT_EQ(BCM_FillWord(0x2222), 0u);
    ASSERT_EQ(BCM_FillLong(0x33334444), 0u);

    uint8_t back[5] = {};
    ASSERT_EQ(BCM_ReadByte(0x00100100, &back[0]), 0u);
    for (int i = 1; i < 5; ++i) ASSERT_EQ(BCM_DumpByte(&back[i]), 0u);
    EXPECT_EQ(std::memcmp(back, data, 5), 0);
    uint16_t w1 = 0, w2 = 0;
    uint32_t l = 0;
    ASSERT_EQ(BCM_ReadWord(0x00100200, &w1), 0u);
    ASSERT_EQ(BCM_DumpWord(&w2), 0u);
    ASSERT_EQ(BCM_DumpLong(&l), 0u);
    EXPECT_EQ(w1, 0x1111);
    EXPECT_EQ(w2, 0x2222);
    EXPECT_EQ(l, 0x33334444u);
    // READ and WRITE leave the pointer behind their operand; each FILL or DUMP accesses it
    // and then advances it by its own size.
    EXPECT_EQ(probe.log().back().address, 0x00100204u);
}

// A block with chained commands: WRITE.B at the odd start, FILL.L sent in the frame of the
// write before it, FILL.W and FILL.B at the tail, then the register writes and one NOP.
TEST(BgndcomMemory, ChainedBlockWriteFramesAndBytes) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    sim::BoardProbe &probe = target.probe;
    // Twelve bytes from an odd address split into 1 + 4 + 4 + 2 + 1: one byte to reach an even
    // address, two longs, then a word and a byte for the three left over.
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const char *names[] = {"D1 ", "A0 "};
    const uint32_t values[] = {0x0000000C, 0x00012345};
    target.cable.clear_trace();
    target.cable.set_trace(true);
    ASSERT_EQ(BCM_WriteBlock(sim::kRamBase + 1, data, 12, names, values, 2), 0u);
    const std::vector<uint16_t> words = {0x1800, 0x0010, 0x0001, 0x0001,  // WRITE.B at 0x100001
                                         0x1C80, 0x0203, 0x0405,          // FILL.L 0x100002
                                         0x1C80, 0x0607, 0x0809,          // FILL.L 0x100006
                                         0x1C40, 0x0A0B,                  // FILL.W 0x10000A
                                         0x1C00, 0x000C,                  // FILL.B 0x10000C
                                         0x2081, 0x0000, 0x000C,          // WDREG D1
                                         0x2088, 0x0001, 0x2345,          // WAREG A0
                                         0x0000};
    // Apart from the closing zero word, no command is followed by a poll of its own; its
    // completion is seen in the answers to the next command's words.
    EXPECT_EQ(words_sent(target.cable.trace()), words);
    for (int i = 0; i < 12; ++i) {
        uint8_t v = 0;
        board.read8(sim::kRamBase + 1 + i, v);
        EXPECT_EQ(v, data[i]) << i;
    }
    uint32_t d1 = 0, a0 = 0;
    EXPECT_EQ(BCM_RdReg("D1 ", &d1), 0u);
    EXPECT_EQ(BCM_RdReg("A0 ", &a0), 0u);
    EXPECT_EQ(d1, 12u);
    EXPECT_EQ(a0, 0x12345u);

    // A target slower than one frame per write ignores a chained command word: it is polled
    // out and sent again; a bus error of the write before a chained command ends the block.
    probe.set_not_ready_polls(3);
    ASSERT_EQ(BCM_WriteBlock(sim::kRamBase + 0x100, data, 12, nullptr, nullptr, 0), 0u);
    for (int i = 0; i < 12; ++i) {
        uint8_t v = 0;
        board.read8(sim::kRamBase + 0x100 + i, v);
        EXPECT_EQ(v, data[i]) << i;
    }
    probe.set_not_ready_polls(0);
    // Nothing answers at this address, so the result is the bus error, 0x00010001, and not the
    // success of a later command in the chain.
    EXPECT_EQ(BCM_WriteBlock(0x00800000, data, 12, nullptr, nullptr, 0), 0x00010001u);
    // Thirteen registers are too many. The two arrays hold just two entries each, so the count has
    // to be refused before they are read.
    EXPECT_EQ(BCM_WriteBlock(sim::kRamBase, data, 4, names, values, 13), 0x0001FFFFu);
}

TEST(BgndcomMemory, BusErrorEndsTheCommandAndStoresNothing) {
    sim::Board &board = stopped_board();
    sim::BoardProbe probe{board};
    uint8_t b = 0x77;
    uint32_t l = 0x77777777;
    EXPECT_EQ(BCM_ReadByte(0x00800000, &b), 0x00010001u);
    EXPECT_EQ(b, 0x77);
    // The flash ends at 0x80000: the first word of this long lies inside it, the second outside.
    // The whole read must fail and leave the variable alone.
    EXPECT_EQ(BCM_ReadLong(0x0007FFFE, &l), 0x00010001u);  // runs off the end of the flash
    EXPECT_EQ(l, 0x77777777u);
    EXPECT_EQ(BCM_WriteWord(0x00FFFB10, 1), 0x00010001u);
    EXPECT_EQ(BCM_FillByte(1), 0x00010001u);  // the address advances on
    // The target goes on answering normally.
    EXPECT_EQ(BCM_WriteByte(sim::kRamBase, 1), 0u);
    // Two reads, one word write, one fill and the closing byte write: accesses that ended in a bus
    // error are logged too.
    EXPECT_EQ(probe.log().size(), 5u);
}

TEST(BgndcomMemory, FlashReadsAsMemoryButBdmWritesDoNotProgramIt) {
    sim::Board &board = stopped_board();
    uint32_t l = 0;
    EXPECT_EQ(BCM_ReadLong(0, &l), 0u);
    // Erased flash reads as ones.
    EXPECT_EQ(l, 0xFFFFFFFFu);
    // The write reports success although the cell keeps 0xFF, as the read below shows; a zero
    // result does not prove that flash was changed.
    EXPECT_EQ(BCM_WriteByte(0x10, 0x00), 0u);
    uint8_t b = 0;
    EXPECT_EQ(BCM_ReadByte(0x10, &b), 0u);
    EXPECT_EQ(b, 0xFF);
    // Changed behind the commands' back, to show that reads fetch the current content of the
    // array.
    board.flash()[0x20] = 0x42;
    EXPECT_EQ(BCM_ReadByte(0x20, &b), 0u);
    EXPECT_EQ(b, 0x42);
}

TEST(BgndcomMemory, InternalRamAppearsAtTheBaseWritten) {
    sim::Board &board = stopped_board();
    EXPECT_EQ(BCM_WriteByte(0x00200000, 1), 0x00010001u);  // nothing there yet
    EXPECT_EQ(BCM_WriteWord(sim::kIramMcr, 0x0000), 0u);
    // The register holds the address without its low eight bits: 0x2000 stands for 0x200000.
    EXPECT_EQ(BCM_WriteWord(sim::kIramBar, 0x2000), 0u);  // base 0x200000
    EXPECT_TRUE(board.iram_enabled());
    EXPECT_EQ(board.iram_base(), 0x00200000u);
    // The last long of the 2 KiB: offsets 0x7FC to 0x7FF. The read at offset 0x800 further down is
    // the first one past the end.
    EXPECT_EQ(BCM_WriteLong(0x002007FC, 0xA5A5A5A5), 0u);
    EXPECT_EQ(board.iram()[0x7FC], 0xA5);
    uint8_t b;
    EXPECT_EQ(BCM_ReadByte(0x00200800, &b), 0x00010001u);  // 2 KiB only
    uint16_t w = 0;
    EXPECT_EQ(BCM_ReadWord(sim::kIramBar, &w), 0u);
    EXPECT_EQ(w, 0x2000);
}

TEST(BgndcomMemory, NotReadyIsPolledUntilDone) {
    host::SimTarget &target = stopped_target();
    sim::BoardProbe &probe = target.probe;
    probe.set_not_ready_polls(7);
    EXPECT_EQ(BCM_WriteByte(sim::kRamBase, 0x12), 0u);
    // Five frames are the normal write: command, two address words, data and one poll that finds
    // it complete. Each of the seven "not ready" answers adds one poll.
    EXPECT_EQ(target.counts().frames, 5u + 7);
    uint32_t l = 0;
    EXPECT_EQ(BCM_ReadLong(sim::kRamBase, &l), 0u);
    // The byte written lies at the lowest address, so it is the top byte of the long; the other
    // three are still zero.
    EXPECT_EQ(l, 0x12000000u);
}

TEST(BgndcomMemory, CompletionPollEndsAfter1000NotReadyAnswers) {
    host::SimTarget &target = stopped_target();
    sim::BoardProbe &probe = target.probe;
    // Far more than the poll limit, so the board is still not ready when the command gives up.
    probe.set_not_ready_polls(5000);
    EXPECT_EQ(BCM_WriteByte(sim::kRamBase, 0x12), 0x00010000u);
    // Four frames carry the command, address and data, and 1000 are polls. The result is the last
    // answer, "not ready", so the caller can tell this from a bus error.
    EXPECT_EQ(target.counts().frames, 4u + 1000);
    target.reset_counts();
    uint8_t b = 0x77;
    EXPECT_EQ(BCM_DumpByte(&b), 0x00010000u);
    EXPECT_EQ(b, 0x77);
    // DUMP sends no address, so one command word comes before the same 1000 polls.
    EXPECT_EQ(target.counts().frames, 1u + 1000);
}

TEST(BgndcomMemory, NotReadyFaultFromTheEnvironment) {
    // Here the delay comes from the fault setting and not from the probe; the count follows the
    // same sum, five frames and three extra polls.
    host::SimTarget &target = stopped_target("notready=3");
    EXPECT_EQ(BCM_WriteWord(sim::kRamBase, 1), 0u);
    EXPECT_EQ(target.counts().frames, 5u + 3);
}

TEST(BgndcomMemory, RefusedWhileRunningOrUnpowered) {
    struct Case {
        const char *faults;
        uint32_t response;
    };
    // The target is fresh and has not been stopped: with power it is running, which gives one
    // code, and without power it gives another.
    for (Case c : {Case{"", 0x00030001}, Case{"nopower", 0x00030008}}) {
        host::SimTarget &target = fresh_target(c.faults);
        uint8_t b = 0x77;
        EXPECT_EQ(BCM_ReadByte(sim::kRamBase, &b), c.response) << c.faults;
        EXPECT_EQ(b, 0x77) << c.faults;
        EXPECT_EQ(BCM_WriteLong(sim::kRamBase, 1), c.response) << c.faults;
        EXPECT_EQ(BCM_WrReg("D0 ", 1), c.response) << c.faults;
        uint32_t l = 0;
        EXPECT_EQ(BCM_RdReg("D0 ", &l), c.response) << c.faults;
        // The refusal comes before anything is clocked out, so a running program is not disturbed.
        EXPECT_EQ(target.counts().frames, 0u) << c.faults;
    }
}

// ---- answers a healthy board does not give: a scripted target ----

class ScriptedBgndcom : public testing::Test {
protected:
    void SetUp() override { open_scripted(target); }
    // Declared before swap, which is built from it and destroyed first; in the other order swap
    // would refer to a target that does not exist yet.
    ScriptedTarget target;
    SysSwap swap{target};
};

TEST_F(ScriptedBgndcom, WriteNeedsCompleteExactly) {
    // One answer for each frame sent, with the status as bit 16 above 16 bits of data. The first
    // belongs to whatever came before the command, the next three are "not ready" for the
    // operands, and the fifth is the completion.
    target.answers = {0x0FFFF, 0x10000, 0x10000, 0x10000, 0x01234};
    // A clear status bit is not enough: the data must be 0xFFFF too. Anything else comes back to
    // the caller unchanged.
    EXPECT_EQ(BCM_WriteByte(0x1000, 1), 0x00001234u);
    target.answers = {0x0FFFF, 0x10000, 0x10000, 0x10000, 0x1FFFF};
    EXPECT_EQ(BCM_WriteByte(0x1000, 1), 0x0001FFFFu);
}

TEST_F(ScriptedBgndcom, FirstOperandCheckStopsTheCommand) {
    target.answers = {0x0FFFF, 0x1FFFF};  // the command word is illegal
    EXPECT_EQ(BCM_WriteLong(0x00100000, 5), 0x0001FFFFu);
    // The answer to the command word arrives with the first operand. Once it is bad, the rest of
    // the address and the data are not sent.
    EXPECT_EQ(target.sent, (std::vector<uint16_t>{0x1880, 0x0010}));
    target.sent.clear();
    target.answers = {0x0FFFF, 0x0FFFF};  // an answer other than "not ready"
    uint8_t b = 0x77;
    EXPECT_EQ(BCM_ReadByte(0x00100000, &b), 0x0000FFFFu);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(target.sent.size(), 2u);
}

TEST_F(ScriptedBgndcom, DeadDsoLineIsNotSuccess) {
    target.lines |= 0x20;  // DSO never moves: every answer reads 0x00000000
    // A marker value that shows whether a failed read touched its result.
    uint8_t b = 0x77;
    // Zero is the success value of these functions, so a raw answer of zero must not be passed on;
    // it is reported as "not ready".
    EXPECT_EQ(BCM_ReadByte(0x00100000, &b), 0x00010000u);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(BCM_WriteByte(0x00100000, 1), 0x00010000u);
    EXPECT_EQ(BCM_FillByte(1), 0x00010000u);
    EXPECT_EQ(BCM_WrReg("D0 ", 1), 0x00010000u);
    // Two words for each of the four commands: all of them give up at the first operand's answer.
    EXPECT_EQ(target.sent, (std::vector<uint16_t>{0x1900, 0x0010, 0x1800, 0x0010, 0x1C00, 0x0001,
                                                  0x2080, 0x0000}));
}

TEST_F(ScriptedBgndcom, ReadLongTakesHighWordFirst) {
    // The fourth answer gives the high half, 0xABCD, and the fifth the low half, 0xEF01, though
    // its status bit is set.
    target.answers = {0x0FFFF, 0x10000, 0x10000, 0x0ABCD, 0x1EF01};  // low word's status ignored
    uint32_t l = 0;
    EXPECT_EQ(BCM_ReadLong(0x00100000, &l), 0u);
    EXPECT_EQ(l, 0xABCDEF01u);
}

TEST_F(ScriptedBgndcom, RdRegReturnsNotReadyWithoutRetry) {
    // The third answer would be data, but it is never fetched: the command ends with the second.
    target.answers = {0x0FFFF, 0x10000, 0x01234};
    uint32_t l = 0x77;
    EXPECT_EQ(BCM_RdReg("PC ", &l), 0x00010000u);
    EXPECT_EQ(l, 0x77u);
    // 0x2580 is the table's word for PC, 0x2480, with 0x0100 added to make it a read.
    EXPECT_EQ(target.sent, (std::vector<uint16_t>{0x2580, 0x0000}));
}

TEST_F(ScriptedBgndcom, WrRegChecksOnlyTheFirstOperand) {
    // The second answer is the expected "not ready"; the two "illegal" answers after it do not
    // change the result. A zero from BCM_WrReg() therefore says only that the command word was
    // accepted.
    target.answers = {0x0FFFF, 0x10000, 0x1FFFF, 0x1FFFF};
    EXPECT_EQ(BCM_WrReg("A1 ", 0x00102000), 0u);
    EXPECT_EQ(target.sent, (std::vector<uint16_t>{0x2089, 0x0010, 0x2000, 0x0000}));
    target.sent.clear();
    target.answers = {0x0FFFF, 0x0FFFF};
    EXPECT_EQ(BCM_WrReg("A1 ", 0x00102000), 0x0000FFFFu);
    EXPECT_EQ(target.sent.size(), 2u);
}

TEST_F(ScriptedBgndcom, UnknownRegisterNameSendsNothing) {
    uint32_t l = 0x77;
    EXPECT_EQ(BCM_RdReg("PC", &l), 0x0001FFFFu);
    EXPECT_EQ(BCM_WrReg("XYZ", 1), 0x0001FFFFu);
    EXPECT_EQ(l, 0x77u);
    // Not one port write: the name is looked up before the command begins, and the result is the
    // same code as for an illegal command.
    EXPECT_EQ(target.outs, 0u);
}

// ---- registers ----

TEST(BgndcomRegisters, WriteAndReadEveryRegisterByName) {
    sim::Board &board = stopped_board();
    for (int i = 0; regnames[i].bdm_replace != 0; ++i) {
        // A different value for each row, so that a mix-up of two registers shows: PC gets
        // 0x100017, D1 in row 8 gets 0x100817 and A0 in row 15 gets 0x100F17.
        uint32_t value = 0x00100000u + 0x100u * i + 0x17;
        ASSERT_EQ(BCM_WrReg(regnames[i].real, value), 0u) << regnames[i].real;
        uint32_t back = 0;
        ASSERT_EQ(BCM_RdReg(regnames[i].real, &back), 0u) << regnames[i].real;
        // SR is 16 bits wide, SFC and DFC 3 bits: the write takes the low bits.
        std::string name = regnames[i].real;
        // SR in row 4 is given 0x100417 and reads back 0x0417; SFC is given 0x100517 and reads
        // back 7.
        uint32_t width = name == "SR " ? 0xFFFF : name == "SFC" || name == "DFC" ? 7 : 0xFFFFFFFF;
        EXPECT_EQ(back, value & width) << regnames[i].real;
    }
    // Reading back by the same name cannot reveal a wrong register number used both ways, so a few
    // registers are checked in the CPU itself.
    EXPECT_EQ(board.cpu().pc, 0x00100017u);
    EXPECT_EQ(board.cpu().d[1], 0x00100000u + 0x100u * 8 + 0x17);
    EXPECT_EQ(board.cpu().a[0], 0x00100000u + 0x100u * 15 + 0x17);
}

TEST(BgndcomRegisters, MailboxOrderInTheBoardsLog) {
    sim::Board &board = stopped_board();
    sim::BoardProbe probe{board};
    BCM_WrReg("D0 ", 0x21);
    BCM_WrReg("D1 ", 0x200);
    BCM_WrReg("A0 ", 0x4000);
    BCM_WrReg("A1 ", 0x00100400);
    BCM_Go();
    // Four register writes and the GO, with nothing in between; the registers must be loaded
    // before the target starts to run.
    ASSERT_EQ(probe.log().size(), 5u);
    const uint16_t commands[] = {0x2080, 0x2081, 0x2088, 0x2089, 0x0C00};
    const uint32_t values[] = {0x21, 0x200, 0x4000, 0x00100400, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(probe.log()[i].command, commands[i]) << i;
        // GO carries no operand, so its value is not compared.
        if (i < 4) {
            EXPECT_EQ(probe.log()[i].value, values[i]) << i;
        }
    }
}

TEST(BgndcomRegisters, RdRegNotReadyOnTheBoard) {
    sim::Board &board = stopped_board();
    sim::BoardProbe probe{board};
    // A single "not ready" is enough to fail the read, since BCM_RdReg() does not poll as the
    // memory commands do; a caller that wants the value has to ask again.
    probe.set_register_not_ready_polls(1);
    uint32_t l = 0x77;
    EXPECT_EQ(BCM_RdReg("D0 ", &l), 0x00010000u);
    EXPECT_EQ(l, 0x77u);
}

// ---- run control ----

TEST(BgndcomRun, GoRunsUntilStopAndFramesAreRefusedMeanwhile) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    // A branch to itself keeps the CPU running at one place until it is stopped.
    board.write16(0x100000, 0x60FE);  // BRA.S *
    board.cpu().pc = 0x100000;
    EXPECT_EQ(BCM_Running(), 0u);
    // Run control passes on the target's "complete" answer, 0x0000FFFF, on success, where the
    // memory commands return 0. The two must not be tested alike.
    EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
    EXPECT_EQ(BCM_Running(), 1u);
    // Taken after the GO, so that the comparison below covers just the two refused commands.
    uint64_t frames = target.counts().frames;
    EXPECT_EQ(BCM_Go(), 0x00030001u);
    EXPECT_EQ(BCM_Nop(), 0x00030001u);
    EXPECT_EQ(target.counts().frames, frames);
    EXPECT_EQ(BCM_Stop(), 0x0000FFFFu);
    EXPECT_EQ(BCM_Running(), 0u);
}

TEST(BgndcomRun, RunningIsZeroWithoutPower) {
    // Zero therefore does not mean "stopped in background mode": a target without power gives it
    // as well.
    fresh_board("nopower");
    EXPECT_EQ(BCM_Running(), 0u);
    fresh_board("");
    EXPECT_EQ(BCM_Running(), 1u);
}

TEST(BgndcomRun, StepAdvancesOneInstructionAndStopsAgain) {
    host::SimTarget &target = stopped_target();
    sim::Board &board = target.board;
    board.write16(0x100400, 0x4E71);  // NOP
    board.cpu().pc = 0x100400;
    EXPECT_EQ(BCM_Step(), 0x0000FFFFu);
    // NOP is one word long, so a single step moves the PC by two.
    EXPECT_EQ(board.cpu().pc, 0x100402u);
    EXPECT_TRUE(board.in_background());
    EXPECT_EQ(target.cable.control(), 0x08);
    fresh_board("");  // from running: the first stop brings it into background mode
    EXPECT_EQ(BCM_Step(), 0x0000FFFFu);
    EXPECT_TRUE(lpt_sim_board()->in_background());
}

TEST(BgndcomRun, StopAndStepWithoutFreezeGiveClass4) {
    fresh_board("nofreeze");
    // The target cannot be brought to a stop here; the step fails with the same code because it
    // too has to stop the target first.
    EXPECT_EQ(BCM_Stop(), 0x00040000u);
    EXPECT_EQ(BCM_Step(), 0x00040000u);
}

// ---- start ----

TEST(BgndcomInit, ResetsTwiceAndStopsTheTarget) {
    host::SimTarget &target = fresh_target();
    sim::Board &board = target.board;
    target.cable.set_trace(true);
    EXPECT_EQ(BCM_Init(1, 0), 0u);
    EXPECT_TRUE(board.in_background());
    EXPECT_EQ(target.cable.data(), 0xFE);
    // A reset is counted by the value written to the control port, 0x0A, and the start makes two
    // such writes.
    int resets = 0;
    for (const sim::PortAccess &a : target.cable.trace())
        if (a.kind == sim::PortAccess::Kind::ControlWrite && a.value == 0x0A) ++resets;
    EXPECT_EQ(resets, 2);
    // The single word sent is a NOP, so the start reads and changes no register or memory through
    // commands.
    EXPECT_EQ(words_sent(target.cable.trace()), std::vector<uint16_t>{0x0000});
}

TEST(BgndcomInit, PortChoice) {
    // LPT1 is the simulated board, LPT2 a scripted target on io:0x278.
    ScriptedTarget lpt2;
    lpt2.base = 0x278;
    SysSwap swap(lpt2);
    struct Case {
        uint16_t port;
        bool lpt1;
    };
    // Only port 2 selects LPT2; 0, 3 and 0xFFFF are outside the choice and fall back to LPT1.
    for (Case c :
         {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, true}, Case{0xFFFF, true}}) {
        host::SimTarget &target = fresh_target();
        setenv("KAVLO_LPT2", "io:0x278", 1);
        // Both counters start from zero in each round, so a port used in an earlier round cannot
        // satisfy the checks.
        target.reset_counts();
        lpt2.outs = 0;
        EXPECT_EQ(BCM_Init(c.port, 3), 0u) << c.port;
        // Each port is checked both for use and for silence: the one not chosen must see no
        // writes.
        EXPECT_EQ(target.counts().control_writes != 0, c.lpt1) << c.port;
        EXPECT_EQ(lpt2.outs != 0, !c.lpt1) << c.port;
    }
    // The environment belongs to the whole process, so the setting would otherwise reach the tests
    // that run later.
    unsetenv("KAVLO_LPT2");
}

// The start returns 0 even when no target can answer, so its result tells a caller nothing about
// the connection; BCM_Stop() does report a target that will not freeze.
TEST(BgndcomInit, ReportsNothingEvenWithoutATarget) {
    for (const char *faults : {"nopower", "nocable", "nofreeze"}) {
        fresh_board(faults);
        EXPECT_EQ(BCM_Init(1, 0), 0u) << faults;
    }
}
