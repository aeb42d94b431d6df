// kavlo-write's blocks: segments cut to the driver's buffer, small gaps filled with 0xFF only
// where the flash is erased, and the ranges programmed so far in a run.
#include "blocks.h"

#include <gtest/gtest.h>

using namespace kavlo_write;
using kavlo_read::Segment;

namespace {

// The default 0x11 differs from the 0xFF of a filled gap, so data cannot be mistaken for fill.
Segment seg(uint32_t start, size_t len, uint8_t value = 0x11) {
    return {start, std::vector<uint8_t>(len, value)};
}

// The blocks as (start, length) pairs.
std::vector<std::pair<uint32_t, size_t>> shape(const std::vector<Block> &blocks) {
    std::vector<std::pair<uint32_t, size_t>> s;
    // Only the start and length are kept, so the table of cases checks where blocks are cut; the
    // bytes themselves are compared once, at the end of the test.
    for (const Block &b : blocks) s.push_back({b.start, b.bytes.size()});
    return s;
}

}  // namespace

TEST(KavloWriteBlocks, CutToTheBufferAndFilledOverErasedGaps) {
    auto erased = [](uint32_t, uint32_t) { return true; };
    auto programmed = [](uint32_t, uint32_t) { return false; };
    struct Case {
        const char *what;
        std::vector<Segment> segments;
        uint32_t max;
        bool erased;
        std::vector<std::pair<uint32_t, size_t>> blocks;
    } cases[] = {
        {"one segment, cut",
         {seg(0x100, 1200)},
         512,
         true,
         {{0x100, 512}, {0x300, 512}, {0x500, 176}}},
        {"a gap of kMaxGap is filled",
         {seg(0x100, 10), seg(0x10A + kMaxGap, 10)},
         512,
         true,
         {{0x100, 20 + kMaxGap}}},
        {"a gap of kMaxGap + 1 is not",
         {seg(0x100, 10), seg(0x10B + kMaxGap, 10)},
         512,
         true,
         {{0x100, 10}, {0x10B + kMaxGap, 10}}},
        {"not over programmed cells",
         {seg(0x100, 10), seg(0x10B, 10)},
         512,
         false,
         {{0x100, 10}, {0x10B, 10}}},
        {"the block goes on into the next segment up to the buffer",
         {seg(0x100, 500), seg(0x2F4, 100)},
         512,
         true,
         {{0x100, 512}, {0x300, 88}}},
        {"a gap that fills the buffer starts a new block",
         {seg(0x100, 500), seg(0x300, 10)},
         512,
         true,
         {{0x100, 500}, {0x300, 10}}},
        {"an odd buffer", {seg(0x101, 20)}, 7, true, {{0x101, 7}, {0x108, 7}, {0x10F, 6}}},
        {"nothing", {}, 512, true, {}},
    };
    // Where the buffer limit meets a gap: 500 bytes from 0x100 end at 0x2F4. Data that follows
    // directly tops the block up to 512, leaving 88 bytes at 0x300. Data at 0x300 instead leaves a
    // gap of 12, which would use up the buffer, so the block stays at 500.
    for (const Case &c : cases) {
        std::vector<Block> blocks = gather_blocks(
            c.segments, c.max, c.erased ? ErasedTest(erased) : ErasedTest(programmed));
        EXPECT_EQ(shape(blocks), c.blocks) << c.what;
    }
    // The filled bytes are 0xFF, the data as it was.
    std::vector<Block> b = gather_blocks({seg(0x10, 2, 0x22), seg(0x13, 1, 0x33)}, 512, erased);
    // An assertion that stops the test, because b[0] is read next. The one-byte gap at 0x12 makes
    // 2 + 1 + 1 bytes.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, (std::vector<uint8_t>{0x22, 0x22, 0xFF, 0x33}));
}

// Ranges are half-open, in add and in touches alike: the end address is not part of them.
TEST(KavloWriteBlocks, ProgrammedRanges) {
    Programmed p;
    p.add(0x100, 0x200);
    p.add(0x300, 0x310);
    p.add(0x1F0, 0x300);  // joins the two
    EXPECT_TRUE(p.touches(0x250, 0x251));
    // 0x30F is the last programmed byte; from 0x310 on nothing is touched.
    EXPECT_TRUE(p.touches(0x30F, 0x400));
    EXPECT_FALSE(p.touches(0x310, 0x400));
    EXPECT_FALSE(p.touches(0xF0, 0x100));
}
