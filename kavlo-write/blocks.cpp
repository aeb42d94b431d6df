/*
 * Cuts address-ordered segments into blocks that fit the driver's buffer, and keeps the ranges a
 * run has programmed. A segment first tops up the last block if the gap before it is small and
 * erased; what remains is cut into new blocks. Programmed collects ranges through add, and touches
 * lets an erased test refuse a gap that crosses one.
 */
#include "blocks.h"

#include <algorithm>

namespace kavlo_write {

using kavlo_read::Range;
using kavlo_read::Segment;

std::vector<Block> gather_blocks(const std::vector<Segment> &segments, uint32_t max_len,
                                 const ErasedTest &erased) {
    std::vector<Block> blocks;
    for (const Segment &s : segments) {
        size_t taken = 0;
        if (!blocks.empty()) {
            Block &b = blocks.back();
            uint64_t end = b.start + uint64_t(b.bytes.size());
            uint64_t gap = s.start - end;
            // A segment that starts before end wraps gap to a huge value, fails here and opens a
            // block of its own. The strict < keeps room for at least one data byte behind the
            // fill.
            if (gap <= kMaxGap && b.bytes.size() + gap < max_len &&
                (gap == 0 || erased(uint32_t(end), s.start))) {
                b.bytes.insert(b.bytes.end(), size_t(gap), 0xFF);
                // With max_len 256, 250 bytes in the block and a gap of 4, 2 data bytes go in here
                // and the loop below cuts up the rest.
                taken = std::min<size_t>(s.bytes.size(), max_len - b.bytes.size());
                b.bytes.insert(b.bytes.end(), s.bytes.begin(), s.bytes.begin() + long(taken));
            }
        }
        while (taken < s.bytes.size()) {
            size_t n = std::min<size_t>(s.bytes.size() - taken, max_len);
            blocks.push_back({s.start + uint32_t(taken),
                              std::vector<uint8_t>(s.bytes.begin() + long(taken),
                                                   s.bytes.begin() + long(taken + n))});
            taken += n;
        }
    }
    return blocks;
}

void Programmed::add(uint32_t start, uint64_t end) {
    ranges_.push_back({start, end});
    ranges_ = kavlo_read::merge_ranges(std::move(ranges_));
}

bool Programmed::touches(uint32_t start, uint64_t end) const {
    // Both ends are half-open, so ranges that merely meet do not touch.
    for (const Range &r : ranges_)
        if (r.start < end && start < r.end) return true;
    return false;
}

}  // namespace kavlo_write
