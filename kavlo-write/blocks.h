// The blocks of a programming run: the data of a file cut into pieces of at most the driver's
// buffer, each continuing over small gaps that lie in erased flash (filled with 0xFF, which
// programs nothing there).
#pragma once
#include "srec.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kavlo_write {

// Gaps up to this are filled: a block of its own costs some 20 frames and a wait for the
// driver, a filled byte three quarters of a frame.
constexpr uint32_t kMaxGap = 32;

struct Block {
    uint32_t start;
    std::vector<uint8_t> bytes;
};

// Whether every cell of [start, end) is erased, so that 0xFF may be written there.
using ErasedTest = std::function<bool(uint32_t start, uint32_t end)>;

// Cuts segments (address order, not overlapping) into blocks of at most max_len (at least 1)
// bytes; a gap of at most kMaxGap bytes between two segments becomes part of the block when
// erased says so and the block has room.
std::vector<Block> gather_blocks(const std::vector<kavlo_read::Segment> &segments, uint32_t max_len,
                                 const ErasedTest &erased);

// The address ranges programmed so far in a run (what a later gap must not be filled over).
class Programmed {
public:
    void add(uint32_t start, uint64_t end);
    bool touches(uint32_t start, uint64_t end) const;

private:
    std::vector<kavlo_read::Range> ranges_;  // address order, merged
};

}  // namespace kavlo_write
