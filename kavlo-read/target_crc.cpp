/*
 * Has the target compute CRCs of its own memory, so that data matching a file need not be read
 * back. own_ram or in_driver_ram finds room in the internal RAM and loads the routine, crc() runs
 * it over one range, and restore() gives a driver its bytes and registers back. crc32 computes the
 * same CRC on the host for the comparison. A failure makes the object not ready, and
 * memory_for_compare then falls back on read_range for what is still unconfirmed.
 */
#include "target_crc.h"

#include "crc32_routine.h"
#include "numbers.h"

#include "bgndcom.h"
#include "bgndio.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kavlo_read {

namespace {

// 256 entries of 4 bytes. Room is reserved for them, but only the code is sent: the routine builds
// the table itself.
constexpr uint32_t kTableBytes = 1024;
constexpr uint32_t kIramSize = 0x800;
// SYNCR: the reset value (8.39 MHz), the full speed of the MC68332 (16.78 MHz) and SLOCK, as
// the sample driver knows them (recalled: no SIM manual was at hand).
constexpr uint32_t kSyncr = 0xFFFA04;
constexpr uint16_t kSyncrReset = 0x3F00, kSyncrFull = 0x7F00, kSlock = 0x0008;
constexpr uint64_t kLockWaitUs = 50'000;  // the VCO locks in a few milliseconds

// The routine's time on the target: its table (some 8000 instructions) and some 5
// instructions and a long word's share of flash wait states per byte, at least 5 us a byte
// at 8.39 MHz with the reset's 13 wait states. The bound is four times that and a second.
constexpr uint64_t kCrcWaitBaseUs = 1'000'000;
constexpr uint64_t kCrcWaitPerByteUs = 20;

// The registers the routine changes, saved and put back around it in a driver's RAM.
const char *const kSavedRegisters[] = {"PC ", "SR ", "D0 ", "D1 ", "D2 ",
                                       "D3 ", "D4 ", "A0 ", "A1 "};
// Has to match the number of names above; registers_ holds the values in the same order.
constexpr uint32_t kSavedCount = 9;

const std::vector<uint8_t> &routine() {
    static const std::vector<uint8_t> code = [] {
        SrecData data = parse_srec(kCrc32Srec, "crc32.s19");
        // The code has to be a single segment at 0, because its offsets are added to base_.
        // Otherwise the result is empty, which the loaders report as a damaged routine.
        return data.segments.size() == 1 && data.segments[0].start == 0 ? data.segments[0].bytes
                                                                        : std::vector<uint8_t>();
    }();
    return code;
}

uint32_t code_bytes() {
    return static_cast<uint32_t>(routine().size());
}

// Where the PC stands after the routine's BGND (0x4AFA), its last instruction: the flag's long
// word follows it (at the next multiple of 4).
uint32_t end_offset() {
    const std::vector<uint8_t> &code = routine();
    // Searches backwards from the last place a BGND can have before a 4-byte flag. With 100 bytes
    // of code it looks at 94 first; a BGND at 92 gives 94, with two bytes of padding before the
    // flag at 96.
    for (size_t at = code.size() >= 6 ? code.size() - 6 : 0; at + 2 <= code.size(); at -= 2) {
        if (code[at] == 0x4A && code[at + 1] == 0xFA) return uint32_t(at + 2);
        // at is unsigned, so the loop has to end before the subtraction would wrap below 0.
        if (at < 2) break;
    }
    return 0;
}

const std::array<uint32_t, 256> &table() {
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; i++) {
            // The index enters at the top because the CRC runs most significant bit first. Entry 1
            // is shifted to 0x80000000 in seven steps, and the eighth leaves 0x04C11DB7.
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; bit++)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            entries[i] = c;
        }
        return entries;
    }();
    return t;
}

// The parts of [start, end) outside [hole, hole_end).
std::vector<Range> outside(uint32_t start, uint32_t end, uint64_t hole, uint64_t hole_end) {
    std::vector<Range> parts;
    // A hole of 0x2100-0x2200 in 0x2000-0x2600 leaves 0x2000-0x2100 and 0x2200-0x2600. A hole
    // wholly before or after the range leaves it in one part.
    if (hole > start) parts.push_back({start, std::min<uint64_t>(end, hole)});
    if (hole_end < end) parts.push_back({uint32_t(std::max<uint64_t>(start, hole_end)), end});
    return parts;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc) {
    const std::array<uint32_t, 256> &t = table();
    // With no final inversion, a result can be passed in again as crc to continue over the next
    // bytes.
    for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ t[(crc >> 24) ^ data[i]];
    return crc;
}

uint32_t crc_routine_bytes() {
    return ((code_bytes() + 3) & ~3u) + kTableBytes;
}

bool TargetCrc::fail(const std::string &why, uint32_t response) {
    ready_ = false;
    // Classes 2 and 3 are the port and line faults; failures without a response pass 0 and leave
    // lost_ alone.
    if ((response >> 16) == 2 || (response >> 16) == 3) lost_ = true;
    // The first reason is kept, since later failures may only follow from it.
    if (why_.empty()) why_ = why;
    return false;
}

void TargetCrc::write_routine() {
    uint32_t r = BCM_WriteBlock(base_, routine().data(), code_len_, nullptr, nullptr, 0);
    if (r != 0)
        fail("the CRC routine cannot be written to " + hex(base_, 6) + " (" + response_words(r) +
                 ")",
             r);
    else
        ready_ = true;
}

TargetCrc TargetCrc::own_ram(uint32_t base) {
    TargetCrc c;
    c.base_ = base;
    c.code_len_ = code_bytes();
    if (c.code_len_ == 0) {
        c.fail("the CRC routine built into the program is damaged");
        return c;
    }
    uint32_t r = BCM_WriteWord(kTrammcr, 0x0000);
    // The register holds the address without its low 8 bits: 0x200000 is written as 0x2000. It is
    // read back below to see whether the write took effect.
    if (r == 0) r = BCM_WriteWord(kTrambar, static_cast<uint16_t>(base >> 8));
    uint16_t bar = 0;
    if (r == 0) r = BCM_ReadWord(kTrambar, &bar);
    if (r != 0) {
        c.fail("the internal RAM module does not answer (" + response_words(r) + ")", r);
        return c;
    }
    // TRAMBAR takes one write after a reset: an array placed before stays where it is.
    if ((bar & 1) || (uint32_t(bar & 0xFFF8) << 8) != base) {
        c.fail("the internal RAM is not at " + hex(base, 6) + " (TRAMBAR " + hex(bar, 4) + ")");
        return c;
    }
    uint16_t syncr = 0;
    // SLOCK is masked out because it is status: 0x3F08 still counts as the reset value. Any other
    // setting is left as it is.
    if (BCM_ReadWord(kSyncr, &syncr) == 0 && (syncr & ~kSlock) == kSyncrReset &&
        BCM_WriteWord(kSyncr, kSyncrFull) == 0) {
        uint64_t since = bdm_clock_us();
        // Ends at the lock, at a failed read or after 50 ms. None of these is reported as a
        // failure here; the routine is loaded next in each case.
        while (BCM_ReadWord(kSyncr, &syncr) == 0 && !(syncr & kSlock) &&
               bdm_clock_us() - since < kLockWaitUs) {
        }
    }
    c.write_routine();
    return c;
}

TargetCrc TargetCrc::in_driver_ram(uint32_t buffer_adr, uint32_t buffer_len, bool keep_driver) {
    TargetCrc c;
    c.code_len_ = code_bytes();
    if (c.code_len_ == 0) {
        c.fail("the CRC routine built into the program is damaged");
        return c;
    }
    uint16_t bar = 0;
    uint32_t r = BCM_ReadWord(kTrambar, &bar);
    if (r != 0 || (bar & 1)) {
        c.fail(r ? "TRAMBAR cannot be read (" + response_words(r) + ")"
                 : std::string("the internal RAM is disabled"),
               r);
        return c;
    }
    uint32_t ram = uint32_t(bar & 0xFFF8) << 8, ram_end = ram + kIramSize;
    uint32_t need = crc_routine_bytes();
    uint32_t start = (buffer_adr + 3) & ~3u;
    // When the routine does not fit from the buffer on, it goes to the RAM's end. With RAM up to
    // 0x200800 and 0x460 bytes needed, a buffer at 0x200500 would end at 0x200960, so the start
    // becomes 0x2003A0.
    if (start < ram || start + uint64_t(need) > ram_end) start = (ram_end - need) & ~3u;
    c.base_ = start;

    // Nothing is saved on this path, so restore() has nothing to write.
    if (!keep_driver) {
        c.write_routine();
        return c;
    }
    c.registers_.assign(kSavedCount, 0);
    for (uint32_t i = 0; i < kSavedCount; i++) {
        r = BCM_RdReg(kSavedRegisters[i], &c.registers_[i]);
        if (r != 0) {
            // A partly filled list must not stay, or restore() would write zeros into the
            // registers not yet read.
            c.registers_.clear();
            c.fail(std::string("the driver's ") + kSavedRegisters[i] + "cannot be read (" +
                       response_words(r) + ")",
                   r);
            return c;
        }
    }
    for (const Range &part :
         outside(start, start + need, buffer_adr, uint64_t(buffer_adr) + buffer_len)) {
        Segment s{part.start, std::vector<uint8_t>(part.end - part.start)};
        uint32_t done = 0;
        r = BCM_ReadBlock(s.start, uint32_t(s.bytes.size()), s.bytes.data(), &done);
        if (r != 0) {
            c.fail("the driver's RAM at " + hex(s.start + done, 6) + " cannot be read (" +
                       response_words(r) + ")",
                   r);
            return c;
        }
        c.saved_.push_back(std::move(s));
    }
    // Comes last, since it overwrites the bytes saved above.
    c.write_routine();
    return c;
}

std::optional<uint32_t> TargetCrc::crc(uint32_t adr, uint32_t len) {
    if (!ready_) return std::nullopt;
    const char *names[] = {"A0 ", "D1 ", "PC "};
    const uint32_t values[] = {adr, len, base_};
    uint32_t r = BCM_WriteBlockGo(0, nullptr, 0, names, values, 3);
    if (r != 0) {
        fail("the CRC routine cannot be started (" + response_words(r) + ")", r);
        return std::nullopt;
    }
    // 65536 bytes get 1,000,000 + 20 * 65536 = 2,310,720 us. The constants are 64-bit, so a large
    // len does not overflow.
    uint64_t limit = kCrcWaitBaseUs + kCrcWaitPerByteUs * len;
    uint32_t pc = 0, d0 = 0;
    int16_t stopped = 0;
    r = BCM_RdRegWhenStopped("PC ", &pc, limit, nullptr, nullptr, &stopped);
    // Out of time with the target still running, so it is stopped before the failure is reported.
    if (stopped != 0) {
        BCM_Stop();
        fail("the target did not finish the CRC of " + std::to_string(len) + " bytes within " +
             std::to_string(limit / 1000) + " ms");
        return std::nullopt;
    }
    // D0 holds the CRC only if the routine reached its own BGND; stopping elsewhere leaves an
    // unrelated value there.
    if (r == 0 && pc != base_ + end_offset()) {
        fail("the CRC routine stopped at " + hex(pc, 8) + ", not at its end (" +
             hex(base_ + end_offset(), 8) + "): the target took an exception");
        return std::nullopt;
    }
    if (r == 0) r = BCM_RdReg("D0 ", &d0);
    if (r != 0) {
        fail("the CRC cannot be read from D0 (" + response_words(r) + ")", r);
        return std::nullopt;
    }
    return d0;
}

uint32_t TargetCrc::restore() {
    for (const Segment &s : saved_) {
        uint32_t r =
            BCM_WriteBlock(s.start, s.bytes.data(), uint32_t(s.bytes.size()), nullptr, nullptr, 0);
        // saved_ is kept on a failure, so a further call writes all the parts again.
        if (r != 0) return r;
    }
    saved_.clear();
    // Registers are saved before any memory, so an empty list means nothing was saved; the routine
    // is then still in place and ready_ stays as it was.
    if (registers_.empty()) return 0;
    uint32_t r = BCM_WriteBlock(0, nullptr, 0, kSavedRegisters, registers_.data(), kSavedCount);
    registers_.clear();
    ready_ = false;
    return r;
}

TargetCrc crc_beside(const std::vector<Range> &ranges) {
    // Ends are exclusive: a range ending at 0x200000 or starting at 0x200800 does not collide.
    for (const Range &r : ranges)
        if (r.start < kCrcRamBase + kIramSize && r.end > kCrcRamBase) {
            TargetCrc c;
            c.fail("the files cover " + hex(kCrcRamBase, 6) + "-" +
                   hex(kCrcRamBase + kIramSize - 1, 6) + ", where it would run");
            return c;
        }
    return TargetCrc::own_ram(kCrcRamBase);
}

std::optional<ReadFailure> memory_for_compare(const std::vector<SrecData> &files,
                                              const std::vector<Range> &ranges, TargetCrc *crc,
                                              std::vector<Segment> &target,
                                              const std::function<void(uint64_t)> &progress) {
    // A short segment is read: a CRC run costs some 50 frames and the table's few ms.
    constexpr size_t kCrcAtLeast = 256;
    target.clear();
    std::vector<std::vector<bool>> known;
    for (const Range &r : ranges) {
        target.push_back({r.start, std::vector<uint8_t>(r.end - r.start)});
        known.emplace_back(r.end - r.start, false);
    }
    uint64_t done = 0;
    for (const SrecData &f : files)
        for (const Segment &s : f.segments) {
            // ready() is asked again for each segment, because a failed crc() clears it and the
            // remaining segments then go to the read below.
            if (!crc || !crc->ready() || s.bytes.size() < kCrcAtLeast) continue;
            auto got = crc->crc(s.start, uint32_t(s.bytes.size()));
            if (!got || *got != crc32(s.bytes.data(), s.bytes.size())) continue;
            // Finds the first range starting after the segment; the one before it holds the
            // segment. This needs ranges that cover each segment whole, as covered_ranges gives
            // them. With ranges at 0 and 0x8000, a segment at 0x8100 falls in the second at offset
            // 0x100.
            auto in = std::upper_bound(ranges.begin(), ranges.end(), s.start,
                                       [](uint32_t a, const Range &r) { return a < r.start; });
            size_t i = size_t(std::prev(in) - ranges.begin());
            size_t at = s.start - target[i].start;
            std::copy(s.bytes.begin(), s.bytes.end(), target[i].bytes.begin() + long(at));
            for (size_t k = 0; k < s.bytes.size(); k++) {
                // Files may share addresses; counting a byte only once keeps done within the
                // ranges' total.
                if (!known[i][at + k]) done++;
                known[i][at + k] = true;
            }
            progress(done);
        }
    for (size_t i = 0; i < ranges.size(); i++) {
        size_t size = target[i].bytes.size();
        for (size_t k = 0; k < size;) {
            if (known[i][k]) {
                k++;
                continue;
            }
            size_t end = k;
            while (end < size && !known[i][end]) end++;
            uint8_t *into = target[i].bytes.data() + k;
            // Reads one run of unconfirmed bytes. Pieces arrive in address order without gaps, so
            // into only has to move on by each length.
            auto failure = read_range(target[i].start + uint32_t(k), target[i].start + end,
                                      [&](uint32_t, const uint8_t *data, uint32_t len) {
                                          std::copy(data, data + len, into);
                                          into += len;
                                          done += len;
                                          progress(done);
                                      });
            if (failure) return failure;
            k = end;
        }
    }
    return std::nullopt;
}

}  // namespace kavlo_read
