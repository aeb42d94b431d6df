// The system integration module's registers, watchdog and clock (see integration_module.h; recalled
// behaviour, not read from a manual).
#include "integration_module.h"

namespace sim {

namespace {

constexpr uint32_t kSimcrOffset = 0x00, kSyncrOffset = 0x04, kSypcrOffset = 0x20,
                   kSwsrOffset = 0x26;
constexpr uint16_t kSimcrWritable = 0xE38F;  // EXOFF FRZSW FRZBM, SHEN, SUPV, IARB
constexpr uint16_t kSimcrMm = 0x0040;        // module registers at 0xFFF000: stays set
constexpr uint16_t kSimcrFrzsw = 0x4000;
constexpr uint16_t kSyncrWritable = 0xFF87;  // W X Y, EDIV, RSTEN STSIM STEXT

// 32.768 kHz x 4 x (Y + 1) x 2^(2W + X).
uint32_t synthesised_hz(uint16_t syncr) {
    uint32_t w = syncr >> 15 & 1, x = syncr >> 14 & 1, y = syncr >> 8 & 0x3F;
    // The shift binds last, so it scales the whole product. The largest setting, 0xFF00, gives
    // 8,388,608 << 3 = 67,108,864, which still fits in 32 bits.
    return kReferenceHz * 4 * (y + 1) << (2 * w + x);
}

}  // namespace

void IntegrationModule::reset(uint64_t now) {
    regs_.fill(0);
    regs_[kSimcrOffset / 2] = 0x00CF;
    regs_[kSyncrOffset / 2] = kSyncrReset;
    regs_[(kCspar0 - kIntegrationBase) / 2] = 0x3FFF;
    regs_[(kCspar1 - kIntegrationBase) / 2] = 0x03FF;
    regs_[(kCsbarbt - kIntegrationBase) / 2] = 0x0007;
    regs_[(kCsorbt - kIntegrationBase) / 2] = 0x7B70;  // 13 wait states
    sypcr_ = uint8_t(kSypcrSwe | (modclk_ ? 0 : kSypcrSwp) | 0x04);
    sypcr_written_ = false;
    swsr_armed_ = false;
    in_reset_ = false;
    // Emptied before restart_watchdog(), which would otherwise carry a FREEZE period over into the
    // new run.
    frozen_since_.reset();
    restart_watchdog(now);
    old_hz_ = new_hz_ = kResetClockHz;
    // With 0 here clock_hz() returns the new rate for every time, and SLOCK reads 1 at once.
    change_at_ = 0;
    update_deadline();
}

uint32_t IntegrationModule::read(uint32_t adr, int size, uint64_t now) const {
    uint32_t offset = adr - kIntegrationBase;
    uint16_t w;
    switch (offset & ~1u) {
        case kSyncrOffset:
            // SLOCK is worked out on each read. The stored bit stays 0 because kSyncrWritable
            // leaves it out.
            w = uint16_t((word(kSyncrOffset) & ~kSlock) | (now >= change_at_ ? kSlock : 0));
            break;
        case kSypcrOffset:
            w = sypcr_;
            break;
        case kSwsrOffset:
            w = 0;
            break;
        default:
            w = word(offset & ~1u);
    }
    if (size == 2) return w;
    return offset & 1 ? w & 0xFF : w >> 8;
}

void IntegrationModule::write(uint32_t adr, int size, uint32_t value, uint64_t now) {
    uint32_t offset = adr - kIntegrationBase;
    if (size == 2) {
        write_word(offset, uint16_t(value), 0xFFFF, now);
    } else if (offset & 1) {
        // A byte goes into its half of the word and the mask protects the other half: 0x55 to
        // 0xFFFA27 becomes write_word(0x26, 0x0055, 0x00FF, now).
        write_word(offset - 1, uint16_t(value & 0xFF), 0x00FF, now);
    } else {
        write_word(offset, uint16_t((value & 0xFF) << 8), 0xFF00, now);
    }
}

void IntegrationModule::write_word(uint32_t offset, uint16_t value, uint16_t mask, uint64_t now) {
    uint16_t &r = regs_[offset / 2];
    switch (offset) {
        case kSimcrOffset:
            r = uint16_t((r & ~(mask & kSimcrWritable)) | (value & mask & kSimcrWritable) |
                         kSimcrMm);
            update_deadline();
            return;
        case kSyncrOffset: {
            uint16_t before = r;
            r = uint16_t((r & ~(mask & kSyncrWritable)) | (value & mask & kSyncrWritable));
            if ((before ^ r) & 0xFF00) {  // W, X or Y changed: the VCO relocks
                // Must be sampled before new_hz_ and change_at_ are overwritten. A second write
                // during a relock keeps the rate still in force and starts the wait again: 0x7F00
                // at 0 ms, then 0xCF00 at 2 ms, leaves 8.39 MHz until 7 ms.
                old_hz_ = clock_hz(now);
                new_hz_ = synthesised_hz(r);
                change_at_ = now + kVcoLockNs;
            }
            return;
        }
        case kSypcrOffset:
            // A byte write to the even address 0xFFFA20 does not use up the single write.
            if (!(mask & 0x00FF) || sypcr_written_) return;
            sypcr_written_ = true;
            sypcr_ = uint8_t(value);
            update_deadline();
            return;
        case kSwsrOffset:
            if (!(mask & 0x00FF)) return;
            if ((value & 0xFF) == 0x55) {
                swsr_armed_ = true;
            } else if ((value & 0xFF) == 0xAA && swsr_armed_) {
                swsr_armed_ = false;
                restart_watchdog(now);
            }
            return;
        default:
            r = uint16_t((r & ~mask) | (value & mask));
    }
}

uint64_t IntegrationModule::watchdog_timeout_ns() const {
    uint64_t clocks = 1ull << (9 + 2 * ((sypcr_ >> 4) & 3));
    if (sypcr_ & kSypcrSwp) clocks *= 512;
    // Multiplied before dividing to keep the precision; the largest count, 2^24, times 10^9 fits
    // in 64 bits. 0x84 with the crystal gives 512 x 10^9 / 32,768 = 15,625,000 ns.
    return clocks * 1'000'000'000ull / (modclk_ ? kReferenceHz : kExternalClockHz);
}

void IntegrationModule::update_deadline() {
    if (in_reset_ || !(sypcr_ & kSypcrSwe) || ((word(kSimcrOffset) & kSimcrFrzsw) && frozen_since_))
        deadline_ = kNever;
    else
        deadline_ = watchdog_start_ + frozen_ns_ + watchdog_timeout_ns();
}

void IntegrationModule::freeze(bool frozen, uint64_t now) {
    if (frozen) {
        // A repeated assertion keeps the first start time.
        if (!frozen_since_) frozen_since_ = now;
    } else {
        // With FRZSW set, a FREEZE from 4 to 10 ms moves a deadline of 15.625 ms to 21.625 ms.
        if (frozen_since_ && (word(kSimcrOffset) & kSimcrFrzsw) && now > *frozen_since_)
            frozen_ns_ += now - *frozen_since_;
        frozen_since_.reset();
    }
    update_deadline();
}

void IntegrationModule::restart_watchdog(uint64_t now) {
    watchdog_start_ = now;
    frozen_ns_ = 0;
    // Frozen time before the restart must not count again: frozen at 4 ms, serviced at 6 and
    // released at 10 adds 4 ms, not 6.
    if (frozen_since_) frozen_since_ = now;
    update_deadline();
}

uint32_t IntegrationModule::flash_wait_states() const {
    uint32_t dsack = (word(kCsorbt - kIntegrationBase) >> 6) & 0xF;
    return dsack <= 13 ? dsack : 0;
}

}  // namespace sim
