// The target's memory map: internal RAM, flash chip, external RAM, the registers of the
// system integration module (sim_module.h) and of the internal RAM module; every other
// address ends the bus cycle with a bus error. The CPU32 drives 24 address lines (recalled):
// A31-A24 are not decoded, so 0xFFFFFB04, 0x00FFFB04 and (0xFB04).w all reach TRAMBAR. The
// background commands and the CPU core both come through here (the core reaches the RAMs
// directly, see board_cpu.cpp, which is the same memory).
//
// Chip selects: after reset only the boot chip select is active, and on a bare MC68332 every
// other memory answers only once its chip select has been programmed; an access that nothing
// answers ends in a bus error from the bus monitor (recalled). This board's external RAM
// answers from reset all the same, as if the board's glue logic selected it: kavlo and the
// sample driver use it without programming a chip select. The boot chip select's wait states
// (CSORBT) count in the time of the core's flash accesses (board_cpu.cpp).
#include "board_state.h"
#include "board_cpu.h"

namespace sim {

namespace {
bool in_range(uint32_t adr, uint32_t base, uint32_t size) {
    return adr - base < size;
}
}  // namespace

bool Board::State::in_iram(uint32_t adr) const {
    return iram_enabled() && in_range(adr, iram_base(), kIramSize);
}

// TRAMBAR takes address bits 23-11 in bits 15-3 and RAMDS in bit 0 (bits 2 and 1 read 0);
// only its first write after a reset counts.
void Board::State::write_iram_bar(uint16_t value) {
    if (iram_bar_written) return;
    iram_bar_written = true;
    iram_bar = value & 0xFFF9;
    if (core) core->map_memory();
}

// TRAMMCR: STOP (bit 15) takes the array off the bus while set; RASP (bit 8) is stored.
void Board::State::write_iram_mcr(uint16_t value) {
    bool was_enabled = iram_enabled();
    iram_mcr = value & kTrammcrWritable;
    if (core && iram_enabled() != was_enabled) core->map_memory();
}

namespace {

// One 16-bit register of the internal RAM module, as byte or word accesses see it.
bool register_byte(uint32_t adr, uint32_t reg, uint16_t value, uint8_t &byte) {
    if (adr == reg)
        byte = uint8_t(value >> 8);
    else if (adr == reg + 1)
        byte = uint8_t(value);
    else
        return false;
    return true;
}

uint16_t merge_byte(uint16_t old, uint32_t adr, uint8_t byte) {
    return adr & 1 ? uint16_t((old & 0xFF00) | byte) : uint16_t((old & 0x00FF) | byte << 8);
}

}  // namespace

// A byte or word cycle on RAM at p (big-endian); a write is noted in written, so that the core
// forgets code it translated from there.
static void ram_cycle(uint8_t *p, Board::State::Written &written, uint32_t adr, int size,
                      uint32_t &value, bool writing) {
    if (writing) {
        written.add(adr, uint32_t(size));
        if (size == 2)
            p[0] = uint8_t(value >> 8), p[1] = uint8_t(value);
        else
            p[0] = uint8_t(value);
    } else {
        value = size == 2 ? uint32_t(p[0] << 8 | p[1]) : p[0];
    }
}

// Accesses one byte or one aligned word: size 1 or 2.
static bool bus_cycle(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                      uint64_t now) {
    adr &= kAddressMask;
    if (s.in_iram(adr) && s.in_iram(adr + size - 1)) {
        ram_cycle(&s.iram.bytes[adr - s.iram_base()], s.iram_written, adr, size, value, writing);
        return true;
    }
    if (in_range(adr, kFlashBase, kFlashSize)) {
        uint32_t word_adr = (adr - kFlashBase) / 2;
        if (writing) {
            // A byte cycle drives the byte on both halves of the 16-bit bus.
            uint16_t w = size == 2 ? uint16_t(value) : uint16_t((value & 0xFF) * 0x0101);
            s.chip.write(word_adr, w, now);
        } else {
            uint16_t w = s.chip.read(word_adr, now);
            value = size == 2 ? w : (adr & 1 ? w & 0xFF : w >> 8);
        }
        return true;
    }
    if (in_range(adr, kRamBase, kRamSize) && in_range(adr + size - 1, kRamBase, kRamSize)) {
        ram_cycle(s.ram_at(adr - kRamBase), s.ram_written, adr, size, value, writing);
        return true;
    }
    if (SimModule::contains(adr)) {
        if (s.no_sim || (size == 2 && (adr & 1))) return false;
        if (writing)
            s.sim_module.write(adr, size, value, now);
        else
            value = s.sim_module.read(adr, size, now);
        return true;
    }
    for (uint32_t reg : {kIramMcr, kIramBar}) {
        if (!in_range(adr, reg, 2)) continue;
        uint16_t &r = reg == kIramMcr ? s.iram_mcr : s.iram_bar;
        if (size == 2 && adr != reg) return false;
        if (!writing) {
            uint8_t b = 0;
            value = size == 2 ? r : (register_byte(adr, reg, r, b), b);
            return true;
        }
        uint16_t v = size == 2 ? uint16_t(value) : merge_byte(r, adr, uint8_t(value));
        if (reg == kIramMcr)
            s.write_iram_mcr(v);
        else
            s.write_iram_bar(v);
        return true;
    }
    return false;
}

// Big-endian accesses of 1, 2 or 4 bytes. A word at an odd address is two byte cycles and a
// long word two word cycles; a bus error on any cycle fails the whole access (the cycles
// before it have happened, as on the bus).
bool Board::State::read(uint32_t adr, int size, uint32_t &value, uint64_t now_ns) {
    if (size == 4) {
        uint32_t hi = 0, lo = 0;
        if (!read(adr, 2, hi, now_ns) || !read(adr + 2, 2, lo, now_ns)) return false;
        value = hi << 16 | lo;
        return true;
    }
    if (size == 2 && (adr & 1)) {
        uint32_t hi = 0, lo = 0;
        if (!bus_cycle(*this, adr, 1, hi, false, now_ns) ||
            !bus_cycle(*this, adr + 1, 1, lo, false, now_ns))
            return false;
        value = hi << 8 | lo;
        return true;
    }
    return bus_cycle(*this, adr, size, value, false, now_ns);
}

bool Board::State::write(uint32_t adr, int size, uint32_t value, uint64_t now_ns) {
    if (size == 4)
        return write(adr, 2, value >> 16, now_ns) && write(adr + 2, 2, value & 0xFFFF, now_ns);
    if (size == 2 && (adr & 1)) {
        uint32_t hi = (value >> 8) & 0xFF, lo = value & 0xFF;
        return bus_cycle(*this, adr, 1, hi, true, now_ns) &&
               bus_cycle(*this, adr + 1, 1, lo, true, now_ns);
    }
    uint32_t v = value;
    return bus_cycle(*this, adr, size, v, true, now_ns);
}

}  // namespace sim
