// CRC-32 of target memory computed by the target itself: a small routine (crc32/crc32.S,
// checked in as crc32.s19 and built into the programs) runs in the internal RAM over a range
// and leaves its CRC in D0, which is compared with the CRC of the file's bytes. A range whose
// CRCs differ is then read back to find the bytes. kavlo-write verifies what it programmed
// with it; kavlo-read -c reads back only what it does not confirm.
#pragma once
#include "srec.h"
#include "target.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlo_read {

// The CRC both sides compute: polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, no final inversion (the bit order a big-endian CPU computes cheapest).
// zlib's crc32 is the reflected form (least significant bit first) and gives other values.
constexpr uint32_t kCrcInit = 0xFFFFFFFF;
uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc = kCrcInit);

// The internal RAM the routine takes: its code, then its table of 1 KiB at a multiple of 4.
uint32_t crc_routine_bytes();

// The routine loaded into the internal RAM of a stopped target, ready to run. Built by one of
// the two places below; when it cannot be loaded, ready() is false and why() says why (one
// line, without the program's name).
class TargetCrc {
public:
    // For a target without a driver (kavlo-read): the internal RAM placed at base (a 2 KiB
    // boundary) and the routine at its start; the system clock raised from its reset value
    // (8.39 MHz) to 16.78 MHz, as a flash driver does, when SYNCR still holds that value.
    static TargetCrc own_ram(uint32_t base);
    // For a target whose flash driver has been given stop (kavlo-write): the routine from
    // the driver's buffer on, or as much below it as the RAM's end requires. With
    // keep_driver, the bytes of the driver that it covers outside the buffer, and the
    // registers it changes (PC, SR, D0 to D4, A0, A1), are saved first and put back by
    // restore(), so that the driver takes its next command as if nothing had run; without,
    // the driver is not to be commanded again (the target is reset before its next use).
    static TargetCrc in_driver_ram(uint32_t buffer_adr, uint32_t buffer_len,
                                   bool keep_driver = true);

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }
    // Whether it failed because the cable or the target was lost (a port or line fault):
    // nothing else can be done on the target then either.
    bool lost() const { return lost_; }

    // The CRC of len bytes from adr on, computed by the target within a time that grows with
    // len. nullopt when the target cannot give it (why() says why; the routine is then not
    // ready any more).
    std::optional<uint32_t> crc(uint32_t adr, uint32_t len);
    // Puts back what in_driver_ram saved; the interface response (0: done, or nothing saved).
    uint32_t restore();

private:
    friend TargetCrc crc_beside(const std::vector<Range> &ranges);
    bool fail(const std::string &why, uint32_t response = 0);
    // Writes the code at base_: ready, or failed with the response.
    void write_routine();
    uint32_t base_ = 0, code_len_ = 0;
    bool ready_ = false, lost_ = false;
    std::string why_;
    std::vector<Segment> saved_;  // driver bytes to put back
    std::vector<uint32_t> registers_;
};

// The internal RAM module's registers: TRAMMCR (configuration) and TRAMBAR (base address).
constexpr uint32_t kTrammcr = 0xFFFB00, kTrambar = 0xFFFB04;
// Where kavlo-read places the internal RAM for the routine: the board's usual place for it
// (the sample driver's), above the flash.
constexpr uint32_t kCrcRamBase = 0x200000;
// The routine for comparing the ranges on a target without a driver: own_ram(kCrcRamBase),
// unless the ranges reach into those 2 KiB (not ready then, why() says so).
TargetCrc crc_beside(const std::vector<Range> &ranges);

// Target memory of the ranges (address order, not overlapping) for comparing with the files:
// each file segment whose CRC the target confirms (run by crc when it is ready) is taken from
// the file, the rest is read (read_range). progress receives the bytes done of the ranges'
// total. A failed read ends it (its failure); the memory is in target then, one Segment per
// range.
std::optional<ReadFailure> memory_for_compare(const std::vector<SrecData> &files,
                                              const std::vector<Range> &ranges, TargetCrc *crc,
                                              std::vector<Segment> &target,
                                              const std::function<void(uint64_t)> &progress);

}  // namespace kavlo_read
