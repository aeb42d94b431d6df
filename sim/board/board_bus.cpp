// The target's memory map: internal RAM, flash chip, external RAM, the registers of the
// system integration module (integration_module.h) and of the internal RAM module; every other
// address ends the bus cycle with a bus error. The CPU32 drives 24 address lines (recalled):
// A31-A24 are not decoded, so 0xFFFFFB04, 0x00FFFB04 and (0xFB04).w all reach TRAMBAR. The
// background commands and the CPU core both come through here (the core reaches the RAMs
// directly, see cpu_engine.cpp, which is the same memory).
//
// Chip selects: after reset only the boot chip select is active, and on a bare MC68332 every
// other memory answers only once its chip select has been programmed; an access that nothing
// answers ends in a bus error from the bus monitor (recalled). This board's external RAM
// answers from reset all the same, as if the board's glue logic selected it: kavlo and the
// sample driver use it without programming a chip select. The boot chip select's wait states
// (CSORBT) count in the time of the core's flash accesses (cpu_engine.cpp).
#include "board_state.h"
#include "board_cpu.h"

namespace sim {

namespace {

// A byte or word cycle on RAM at p (big-endian); a write is noted in written, so that the core
// forgets code it translated from there.
void ram_cycle(uint8_t *p, Board::State::Written &written, uint32_t adr, int size, uint32_t &value,
               bool writing) {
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

// The devices on the bus: one byte or one aligned word at a 24-bit address inside each.
using Cycle = bool (*)(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                       uint64_t now);

bool iram_array(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing, uint64_t) {
    ram_cycle(&s.iram.store.bytes[adr - s.iram.base()], s.iram_written, adr, size, value, writing);
    return true;
}

bool flash(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing, uint64_t now) {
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

bool external_ram(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                  uint64_t) {
    ram_cycle(s.ram_at(adr - kRamBase), s.ram_written, adr, size, value, writing);
    return true;
}

bool integration_registers(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                           uint64_t now) {
    if (s.no_integration || (size == 2 && (adr & 1))) return false;
    if (writing)
        s.integration.write(adr, size, value, now);
    else
        value = s.integration.read(adr, size, now);
    return true;
}

bool iram_registers(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                    uint64_t) {
    if (!writing) return s.iram.read_register(adr, size, value);
    bool moved = false;
    if (!s.iram.write_register(adr, size, value, moved)) return false;
    if (moved && s.core) s.core->map_memory();
    return true;
}

struct Region {
    uint32_t base, size;
    Cycle cycle;
};

}  // namespace

// Accesses one byte or one aligned word: size 1 or 2. The first region of the map that holds
// the whole access answers it; the internal RAM comes first, as it takes precedence.
static bool bus_cycle(Board::State &s, uint32_t adr, int size, uint32_t &value, bool writing,
                      uint64_t now) {
    adr &= kAddressMask;
    const Region map[] = {
        {s.iram.base(), s.iram.enabled() ? kIramSize : 0, iram_array},
        {kFlashBase, kFlashSize, flash},
        {kRamBase, kRamSize, external_ram},
        {kIntegrationBase, kIntegrationSize, integration_registers},
        {IramModule::kRegsBase, IramModule::kRegsSize, iram_registers},
    };
    for (const Region &r : map)
        if (adr - r.base < r.size && adr + uint32_t(size) - 1 - r.base < r.size)
            return r.cycle(s, adr, size, value, writing, now);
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
