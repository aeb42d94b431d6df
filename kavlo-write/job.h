// One file's job on the driver: its data programmed in blocks, then verified.
#pragma once
#include "blocks.h"
#include "mailbox.h"
#include "srec.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavlo_write {

enum class Verify { crc, read, none };

// How a file's verification came out.
struct Verdict {
    enum Kind { crc_equal, read_equal, not_verified, differs } kind = not_verified;
    uint64_t differ = 0;  // differs: the bytes that differ, the first of them at first
    uint32_t first = 0;
    uint8_t flash = 0, file = 0;
    std::string fallback;  // why the target could not compute the CRC ("" when it did)
};

// Programs the segments (address order, not overlapping) as one job of the driver: the start
// command, blocks of up to its buffer (gaps filled where erased says so), each waited for
// before the next one goes in, the stop command. progress receives the bytes handed over so
// far. Returns the buffer the start announced; TargetError on a failure.
Buffer program_segments(const std::vector<kavlo_read::Segment> &segments, const ErasedTest &erased,
                        const std::function<void(uint64_t)> &progress);

// Verifies the segments after their job: by the target's CRC in the driver's RAM (buffer),
// a segment read back where its CRC differs or the target cannot compute it; by reading
// every byte back; or not at all. keep_driver: the driver's RAM and registers are put back
// after the CRC (the driver gets more commands). TargetError on a failure of the cable or
// the target.
Verdict verify_segments(const std::vector<kavlo_read::Segment> &segments, Verify mode,
                        const Buffer &buffer, bool keep_driver);

}  // namespace kavlo_write
