// The CPU32's pipeline on the simulated board, frame by frame through bgndio: a command word
// sent in the frame that carries the last result word of the previous command is taken as a
// command; a word sent while results are still due (not ready, or the high word of a long)
// is a filler.
#include "bgndio.h"
#include "board.h"
#include "lower_fixtures.h"
#include "lpt.h"
#include "lpt_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr uint32_t kNotReady = 0x00010000;
constexpr uint32_t kComplete = 0x0000FFFF;
constexpr uint16_t kNop = 0x0000;
constexpr uint16_t kReadWord = 0x1940, kReadLong = 0x1980, kDumpLong = 0x1D80;
constexpr uint16_t kWriteWord = 0x1840;

// A new board on LPT1, stopped in background mode, its flash holding a known pattern.
host::SimTarget &stopped(const char *faults = "") {
    sim::BoardConfig config;
    config.faults = faults;
    host::SimTarget &target = fresh_target(config);
    sim::Board &board = target.board;
    for (uint32_t i = 0; i < sim::kFlashSize; i++) board.flash()[i] = uint8_t(i * 7 + (i >> 8));
    EXPECT_EQ(bdm_stop(), kComplete);
    return target;
}

uint16_t flash_word(sim::Board &board, uint32_t adr) {
    return uint16_t(board.flash()[adr] << 8 | board.flash()[adr + 1]);
}

struct Frame {
    uint16_t sent;
    uint32_t answer;  // the whole response the frame must bring
};

void exchange(const std::vector<Frame> &frames) {
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(bdm_clock(frames[i].sent), frames[i].answer)
            << "frame " << i << ", sent 0x" << std::hex << frames[i].sent;
}

}  // namespace

TEST(BoardPipeline, CommandInTheFrameOfTheLastResultWordIsTaken) {
    sim::Board &board = stopped().board;
    uint16_t a = flash_word(board, 0x1234), b = flash_word(board, 0x5678);
    exchange({
        {kReadWord, kComplete},  // answers the stop's NOP
        {0x0000, kNotReady},
        {0x1234, kNotReady},
        {kReadWord, a},       // the result of the first read, and the second command
        {0x0000, kNotReady},  // so its address is taken as operands
        {0x5678, kNotReady},
        {kNop, b},
        {kNop, kComplete},
    });
}

TEST(BoardPipeline, WordsSentWhileAResultIsStillDueAreFillers) {
    sim::Board &board = stopped().board;
    uint32_t adr = 0x2000;
    uint16_t high = flash_word(board, adr), low = flash_word(board, adr + 2);
    exchange({
        {kReadLong, kComplete},
        {0x0000, kNotReady},
        {uint16_t(adr), kNotReady},
        {kReadWord, high},  // the low word is still due: ignored
        {kNop, low},
        {kNop, kComplete},  // had READ.W been taken, this would still be "not ready"
    });
}

TEST(BoardPipeline, WordsSentWhileNotReadyAreFillers) {
    sim::Board &board = stopped("notready=3").board;
    uint16_t a = flash_word(board, 0x10);
    exchange({
        {kReadWord, kComplete},
        {0x0000, kNotReady},
        {0x0010, kNotReady},
        {kReadWord, kNotReady},  // three polls not ready, whatever the host sends
        {kDumpLong, kNotReady},
        {kReadLong, kNotReady},
        {kNop, a},
        {kNop, kComplete},
    });
}

TEST(BoardPipeline, DumpLongsChainedTwoFramesEach) {
    host::SimTarget &target = stopped();
    sim::Board &board = target.board;
    const uint32_t start = 0x40000, longs = 5;
    target.reset_counts();
    exchange({{kReadLong, kComplete}, {uint16_t(start >> 16), kNotReady}, {0x0000, kNotReady}});
    for (uint32_t i = 0; i < longs; i++) {
        uint32_t adr = start + 4 * i;
        exchange({{kNop, flash_word(board, adr)},
                  {i + 1 < longs ? kDumpLong : kNop, flash_word(board, adr + 2)}});
    }
    exchange({{kNop, kComplete}});
    EXPECT_EQ(target.counts().frames, 3 + 2 * longs + 1);
}

TEST(BoardPipeline, CommandAfterAWriteCompletes) {
    sim::Board &board = stopped().board;
    const uint32_t ram = sim::kRamBase + 0x100;
    exchange({
        {kWriteWord, kComplete},
        {uint16_t(ram >> 16), kNotReady},
        {uint16_t(ram), kNotReady},
        {0xBEEF, kNotReady},
        {kReadWord, kComplete},  // command complete for the write, and the next command
        {uint16_t(ram >> 16), kNotReady},
        {uint16_t(ram), kNotReady},
        {kNop, 0xBEEF},
    });
    uint8_t hi = 0, lo = 0;
    ASSERT_TRUE(board.read8(ram, hi) && board.read8(ram + 1, lo));
    EXPECT_EQ(hi << 8 | lo, 0xBEEF);
}
