// The target's memory map: internal RAM window, flash, external RAM, internal RAM module
// registers; every other address ends the bus cycle with a bus error.
#include "board_state.h"

namespace sim {

namespace {
bool in_range(uint32_t adr, uint32_t base, uint32_t size) { return adr - base < size; }
}  // namespace

bool Board::State::read8(uint32_t adr, uint8_t &value) {
    if (iram_enabled && in_range(adr, uint32_t(iram_bar) << 8, kIramSize)) {
        value = iram[adr - (uint32_t(iram_bar) << 8)];
    } else if (in_range(adr, kFlashBase, kFlashSize)) {
        value = flash[adr - kFlashBase];
    } else if (in_range(adr, kRamBase, kRamSize)) {
        value = ram[adr - kRamBase];
    } else if (adr == kIramMcr || adr == kIramMcr + 1) {
        value = adr == kIramMcr ? iram_mcr >> 8 : iram_mcr & 0xFF;
    } else if (adr == kIramBar || adr == kIramBar + 1) {
        value = adr == kIramBar ? iram_bar >> 8 : iram_bar & 0xFF;
    } else {
        return false;
    }
    return true;
}

bool Board::State::write8(uint32_t adr, uint8_t value) {
    if (iram_enabled && in_range(adr, uint32_t(iram_bar) << 8, kIramSize)) {
        iram[adr - (uint32_t(iram_bar) << 8)] = value;
    } else if (in_range(adr, kFlashBase, kFlashSize)) {
        // a bus write to flash completes but does not program it
    } else if (in_range(adr, kRamBase, kRamSize)) {
        ram[adr - kRamBase] = value;
    } else if (adr == kIramMcr || adr == kIramMcr + 1) {
        iram_mcr = adr == kIramMcr ? (iram_mcr & 0x00FF) | value << 8
                                   : (iram_mcr & 0xFF00) | value;
    } else if (adr == kIramBar || adr == kIramBar + 1) {
        iram_bar = adr == kIramBar ? (iram_bar & 0x00FF) | value << 8
                                   : (iram_bar & 0xFF00) | value;
        iram_enabled = true;
    } else {
        return false;
    }
    return true;
}

// Big-endian accesses of 1, 2 or 4 bytes; a bus error on any byte fails the whole access
// (the bytes before it are written, as a dynamically sized bus would).
bool Board::State::read(uint32_t adr, int size, uint32_t &value) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
        uint8_t b;
        if (!read8(adr + i, b)) return false;
        v = v << 8 | b;
    }
    value = v;
    return true;
}

bool Board::State::write(uint32_t adr, int size, uint32_t value) {
    for (int i = 0; i < size; ++i)
        if (!write8(adr + i, uint8_t(value >> (8 * (size - 1 - i))))) return false;
    return true;
}

}  // namespace sim
