// The effective addresses of the instructions that the board's CPU core carries out itself
// (cpu_instructions.cpp), as the CPU32 forms them: no memory indirection.
#include "core_parts.h"

namespace sim {

using namespace core;

// The effective address in bits 5-0 of op, its extension words from at: the address, or a
// register's or an immediate operand's value. false: no address a CPU32 has for it.
bool Core::effective_address(uint32_t, uint16_t op, unsigned size, uint32_t at, uint32_t &adr,
                             bool &is_value, uint32_t &value) {
    unsigned mode = (op >> 3) & 7, r = op & 7;
    // Where is_value ends up true only value is set, otherwise only adr. On a false return neither
    // is to be used.
    is_value = false;
    // One time serves all the extension word reads, so they count as a single moment on the bus.
    uint64_t now = now_ns();
    auto word = [&](uint32_t a, uint32_t &w) { return s_.read(a, 2, w, now); };
    auto areg = [&](unsigned n) { return reg(UC_M68K_REG_A0 + int(n)); };
    uint32_t w = 0, w2 = 0;
    switch (mode) {
        case 0:
            is_value = true;
            value = reg(UC_M68K_REG_D0 + int(r));
            return true;
        case 1:
            is_value = true;
            value = areg(r);
            return true;
        case 2:
            adr = areg(r);
            return true;
        case 3: {
            adr = areg(r);
            // A byte step on A7 is 2, which keeps the stack pointer even; a byte step on A0-A6 is
            // 1.
            uint32_t step = size == 1 && r == 7 ? 2 : size;
            // The register moves here, before the caller touches the operand, so a second call for
            // the same instruction would step it again.
            set_reg(UC_M68K_REG_A0 + int(r), adr + step);
            return true;
        }
        case 4: {
            uint32_t step = size == 1 && r == 7 ? 2 : size;
            adr = areg(r) - step;
            set_reg(UC_M68K_REG_A0 + int(r), adr);
            return true;
        }
        case 5:
            if (!word(at, w)) return false;
            adr = areg(r) + uint32_t(int16_t(w));
            return true;
        case 7:
            switch (r) {
                case 0:
                    if (!word(at, w)) return false;
                    adr = uint32_t(int16_t(w));
                    return true;
                case 1:
                    if (!word(at, w) || !word(at + 2, w2)) return false;
                    adr = w << 16 | w2;
                    return true;
                case 2:
                    if (!word(at, w)) return false;
                    // The PC base is the address of the extension word, not of the instruction:
                    // with at 0x1002 and a displacement of 0x10 the address is 0x1012.
                    adr = at + uint32_t(int16_t(w));
                    return true;
                case 4:
                    is_value = true;
                    if (size == 4) {
                        if (!word(at, w) || !word(at + 2, w2)) return false;
                        value = w << 16 | w2;
                    } else {
                        if (!word(at, w)) return false;
                        // A byte immediate still takes a whole extension word and sits in its low
                        // half.
                        value = size == 1 ? w & 0xFF : w;
                    }
                    return true;
                case 3:
                    break;
                default:
                    return false;
            }
            break;
        default:
            break;
    }
    // (d8,An,Xn), (bd,An,Xn) and the same with the PC.
    if (!word(at, w)) return false;
    uint16_t ext = uint16_t(w);
    // This refuses memory indirection and the reserved forms, so a full extension word that gets
    // past it has a bd_size of 1, 2 or 3.
    if (cpu32::ea_words(mode, r, size, ext) < 0) return false;
    uint32_t base = mode == 6 ? areg(r) : at;
    uint32_t x = (ext & 0x8000) ? areg((ext >> 12) & 7) : reg(UC_M68K_REG_D0 + ((ext >> 12) & 7));
    // A word index is sign-extended before it is scaled: 0xFFFF with a scale of 4 becomes -4, not
    // 0x3FFFC.
    if (!(ext & 0x0800)) x = uint32_t(int16_t(x));
    x <<= (ext >> 9) & 3;
    if (!(ext & 0x0100)) {
        adr = base + x + uint32_t(int8_t(ext));
        return true;
    }
    // The suppress bits drop the base or the index from the sum. An ext of 0x0170 leaves out the
    // index and adds a 32-bit displacement to the base.
    if (ext & 0x0080) base = 0;
    if (ext & 0x0040) x = 0;
    uint32_t bd = 0;
    unsigned bd_size = (ext >> 4) & 3;
    // A bd_size of 1 is the null displacement: no further words are read and bd stays 0.
    if (bd_size == 2) {
        if (!word(at + 2, w)) return false;
        bd = uint32_t(int16_t(w));
    } else if (bd_size == 3) {
        if (!word(at + 2, w) || !word(at + 4, w2)) return false;
        bd = w << 16 | w2;
    }
    adr = base + x + bd;
    return true;
}

}  // namespace sim
