/*
 * Takes one file through the flash driver: start command, blocks from gather_blocks, stop command,
 * then a comparison of the flash with the file. The buffer announced at the start limits the block
 * length and is returned, because the CRC check works in the same RAM. Verification goes segment
 * by segment into one Verdict, by CRC or by reading back.
 */
#include "job.h"

#include "target.h"
#include "target_crc.h"

#include <optional>

namespace kavlo_write {

using kavlo_read::Segment;

Buffer program_segments(const std::vector<Segment> &segments, const ErasedTest &erased,
                        const std::function<void(uint64_t)> &progress) {
    Buffer buffer = driver_start();
    // With a max_len of 0 gather_blocks would never get past a segment, as each piece would take 0
    // bytes.
    if (buffer.length == 0)
        throw TargetError(
            "the flash driver announced a buffer of 0 bytes (D1 after the start command)");
    std::vector<Block> blocks = gather_blocks(segments, buffer.length, erased);
    uint64_t done = 0;
    Programming programming(buffer);
    for (const Block &b : blocks) {
        programming.block(b.start, b.bytes.data(), uint32_t(b.bytes.size()));
        // The fill bytes of gaps count here too, so done can end above the file's own byte count.
        done += b.bytes.size();
        progress(done);
    }
    programming.finish();
    driver_stop();
    return buffer;
}

namespace {

// Reads s back and adds its differences to v.
void read_back(const Segment &s, Verdict &v) {
    auto failure = kavlo_read::read_range(
        s.start, s.end(), [&](uint32_t adr, const uint8_t *data, uint32_t len) {
            const uint8_t *want = s.bytes.data() + (adr - s.start);
            for (uint32_t k = 0; k < len; k++) {
                if (data[k] == want[k]) continue;
                // Every difference is counted, but the old count is 0 just once, so the address
                // and the two values stay those of the first.
                if (v.differ++ == 0) v.first = adr + k, v.flash = data[k], v.file = want[k];
            }
        });
    if (failure) throw TargetError(kavlo_read::describe_read_failure(*failure));
}

}  // namespace

Verdict verify_segments(const std::vector<Segment> &segments, Verify mode, const Buffer &buffer,
                        bool keep_driver) {
    Verdict v;
    if (mode == Verify::none) return v;
    std::optional<kavlo_read::TargetCrc> crc;
    if (mode == Verify::crc)
        crc.emplace(
            kavlo_read::TargetCrc::in_driver_ram(buffer.address, buffer.length, keep_driver));
    for (const Segment &s : segments) {
        if (crc && crc->ready()) {
            auto got = crc->crc(s.start, uint32_t(s.bytes.size()));
            // An unequal CRC is no verdict yet: the segment falls through to read_back, which
            // finds the bytes.
            if (got && *got == kavlo_read::crc32(s.bytes.data(), s.bytes.size())) continue;
        }
        // A lost target cannot be read back either, so this ends the job before the fallback is
        // considered.
        if (crc && crc->lost()) throw TargetError(crc->why());
        if (crc && !crc->ready() && v.fallback.empty()) v.fallback = crc->why();
        read_back(s, v);
    }
    // The restore waits until the last segment is done, since the CRC of each one needs the
    // driver's RAM.
    if (crc)
        if (uint32_t r = crc->restore())
            throw TargetError("the driver's RAM cannot be put back after the CRC (" +
                              kavlo_read::response_words(r) + ")");
    if (v.differ) {
        v.kind = Verdict::differs;
    } else {
        v.kind =
            mode == Verify::crc && v.fallback.empty() ? Verdict::crc_equal : Verdict::read_equal;
    }
    return v;
}

}  // namespace kavlo_write
