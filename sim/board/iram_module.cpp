// The internal RAM module's registers and reset (see iram_module.h; recalled behaviour, not
// read from a manual).
#include "iram_module.h"

namespace sim {

void IramModule::reset() {
    mcr_ = kReset;
    bar_ = 0x0001;
    bar_written_ = false;
}

bool IramModule::read_register(uint32_t adr, int size, uint32_t &value) const {
    uint32_t reg = adr & ~1u;
    if ((reg != kIramMcr && reg != kIramBar) || (size == 2 && (adr & 1))) return false;
    uint16_t r = reg == kIramMcr ? mcr_ : bar_;
    value = size == 2 ? r : adr & 1 ? r & 0xFF : r >> 8;
    return true;
}

// TRAMMCR: STOP and RASP. TRAMBAR takes address bits 23-11 in bits 15-3 and RAMDS in bit 0
// (bits 2 and 1 read 0); only its first write after a reset counts.
bool IramModule::write_register(uint32_t adr, int size, uint32_t value, bool &moved) {
    uint32_t reg = adr & ~1u;
    if ((reg != kIramMcr && reg != kIramBar) || (size == 2 && (adr & 1))) return false;
    uint16_t &r = reg == kIramMcr ? mcr_ : bar_;
    uint16_t v = size == 2 ? uint16_t(value)
                 : adr & 1 ? uint16_t((r & 0xFF00) | (value & 0xFF))
                           : uint16_t((r & 0x00FF) | (value & 0xFF) << 8);
    bool was_enabled = enabled();
    moved = false;
    if (reg == kIramMcr) {
        mcr_ = v & kWritable;
        moved = enabled() != was_enabled;
    } else if (!bar_written_) {
        bar_written_ = true;
        bar_ = v & 0xFFF9;
        moved = true;
    }
    return true;
}

}  // namespace sim
