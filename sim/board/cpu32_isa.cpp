// Instruction membership of the CPU32 against the engine's 68020.
//
// The CPU32 has the 68000 and 68010 set with most 68020 additions: CMP2/CHK2, EXTB.L, the
// 32-bit multiply and divide, LINK.L, RTD, MOVEC, MOVES, the scaled index and the base
// displacement of the full extension word, and its own BGND, TBL and LPSTOP. It does not have
// the bit-field instructions, CAS/CAS2, CALLM/RTM, PACK/UNPK, the coprocessor instructions or
// the memory-indirect addressing modes; they take the illegal-instruction exception, and
// every F-line word but TBL and LPSTOP the line-F exception. BKPT #n runs a
// breakpoint-acknowledge cycle, which nothing on this board answers, and then takes the
// illegal-instruction exception (the documented behaviour as far as we know it: *recalled*).
#include "cpu32_isa.h"

namespace sim::cpu32 {

namespace {

// The effective address in bits 5-0 of an instruction word, where it has one: the words
// between the instruction word and the address's extension words, and the operand's size.
struct Ea {
    bool present = false;
    unsigned before = 0;  // words in front of its extension words
    unsigned size = 0;    // operand size in bytes (for an immediate operand)
};

unsigned line0_size(uint16_t op) {
    unsigned ss = (op >> 6) & 3;
    return ss == 0 ? 1 : ss == 1 ? 2 : 4;
}

Ea source_ea(uint16_t op) {
    unsigned mode = (op >> 3) & 7;
    switch (op >> 12) {
        case 0x0: {
            if ((op & 0x0138) == 0x0108) return {};  // MOVEP
            if (op & 0x0100) return {true, 0, 4};    // BTST/BCHG/BCLR/BSET Dn
            unsigned ooo = (op >> 9) & 7, ss = (op >> 6) & 3;
            if (ooo == 4) return {true, 1, 1};                 // bit operation #n
            if (ss == 3) return {true, 1, 1u << (ooo & 3)};    // CMP2/CHK2 (others illegal)
            if (ooo == 7) return {true, 1, line0_size(op)};    // MOVES
            return {true, ss == 2 ? 2u : 1u, line0_size(op)};  // #imm operations
        }
        case 0x1:
            return {true, 0, 1};
        case 0x2:
            return {true, 0, 4};
        case 0x3:
            return {true, 0, 2};
        case 0x4:
            if ((op & 0x0FC0) == 0x0E40) return {};            // TRAP, LINK, UNLK, MOVE USP, RTE...
            if ((op & 0x0F80) == 0x0C00) return {true, 1, 4};  // MULL, DIVL
            if ((op & 0x0B80) == 0x0880 && mode >= 2) return {true, 1, 2};      // MOVEM
            if ((op & 0x0FF8) == 0x0808 || (op & 0x0FF8) == 0x0848) return {};  // LINK.L, BKPT
            if ((op & 0x0100) == 0 && (op & 0x00C0) != 0x00C0) return {true, 0, line0_size(op)};
            return {true, 0, (op & 0x01C0) == 0x0100 ? 4u : 2u};
        case 0x5:
            if ((op & 0x00C0) == 0x00C0 && (mode == 1 || (op & 0x3F) >= 0x3A)) return {};
            return {true, 0, 4};
        case 0x6:
        case 0x7:
        case 0xA:
        case 0xF:
            return {};
        case 0x8:
        case 0x9:
        case 0xB:
        case 0xC:
        case 0xD:
            // SBCD/ABCD, SUBX/ADDX, CMPM, EXG, PACK/UNPK: registers only.
            if ((op & 0x0130) == 0x0100 && (op & 0x00C0) != 0x00C0) return {};
            if ((op >> 12) == 0xB && (op & 0x0138) == 0x0108 && (op & 0x00C0) != 0x00C0) return {};
            if ((op & 0x00C0) != 0x00C0) return {true, 0, line0_size(op)};
            // DIVU/DIVS.W, MULU/MULS.W: a word; ADDA, SUBA, CMPA: bit 8 the size.
            if ((op >> 12) == 0x8 || (op >> 12) == 0xC) return {true, 0, 2};
            return {true, 0, (op & 0x0100) ? 4u : 2u};
        case 0xE:
            if ((op & 0x00C0) != 0x00C0) return {};  // register shifts
            return {true, (op & 0x0800) ? 1u : 0u, 2};
    }
    return {};
}

bool indexed(unsigned mode, unsigned reg) {
    return mode == 6 || (mode == 7 && reg == 3);
}

// Whether the address in bits 5-0 (and MOVE's destination) is one a CPU32 has.
bool cpu32_addresses(uint32_t pc, uint16_t op, const Fetch &fetch) {
    Ea ea = source_ea(op);
    if (!ea.present) return true;
    unsigned mode = (op >> 3) & 7, reg = op & 7;
    uint16_t ext = 0;
    uint32_t at = pc + 2 + 2 * ea.before;
    if (indexed(mode, reg) && fetch(at, ext) && ea_words(mode, reg, ea.size, ext) < 0) return false;
    unsigned line = op >> 12;
    if (line < 1 || line > 3) return true;
    int src = ea_words(mode, reg, ea.size, ext);
    if (src < 0) return true;  // the engine refuses it
    unsigned dmode = (op >> 6) & 7, dreg = (op >> 9) & 7;
    uint16_t dext = 0;
    if (indexed(dmode, dreg) && fetch(at + 2 * unsigned(src), dext) &&
        ea_words(dmode, dreg, ea.size, dext) < 0)
        return false;
    return true;
}

Op classify(uint16_t op) {
    switch (op >> 12) {
        case 0x0: {
            if ((op & 0x0100) || (op & 0x00C0) != 0x00C0) {
                unsigned ooo = (op >> 9) & 7;
                if ((op & 0x0100) == 0 && (ooo == 0 || ooo == 1 || ooo == 5) && (op & 0xFF) == 0x7C)
                    return Op::SrWrite;  // ORI, ANDI, EORI #,SR
                return Op::Engine;
            }
            unsigned ooo = (op >> 9) & 7;
            if (ooo <= 2) return Op::Cmp2;
            if (ooo == 4) return Op::Engine;  // BSET #n
            return Op::Illegal;               // CALLM/RTM, CAS, CAS2
        }
        case 0x4:
            if ((op & 0xFFC0) == 0x46C0) return Op::SrWrite;
            if ((op & 0xFFF8) == 0x4848) return Op::Bkpt;
            if (op == 0x4AFA) return Op::Bgnd;
            if (op == 0x4E7A || op == 0x4E7B) return Op::Movec;
            if (op == 0x4E76) return Op::Trap;
            return Op::Engine;
        case 0x5:
            if ((op & 0x00FF) >= 0x00FA && (op & 0x00FF) <= 0x00FC) return Op::Trap;
            return Op::Engine;
        case 0x8:
            if ((op & 0x01F0) == 0x0140 || (op & 0x01F0) == 0x0180)
                return Op::Illegal;  // PACK, UNPK
            return Op::Engine;
        case 0xE:
            if ((op & 0x08C0) == 0x08C0) return Op::Illegal;  // bit fields
            return Op::Engine;
        case 0xF:
            return Op::LineF;
    }
    return Op::Engine;
}

}  // namespace

int ea_words(unsigned mode, unsigned reg, unsigned size, uint16_t ext) {
    if (mode < 5) return 0;
    if (mode == 5) return 1;
    if (mode == 7 && reg != 3) {
        switch (reg) {
            case 0:
            case 2:
                return 1;
            case 1:
                return 2;
            case 4:
                return size == 4 ? 2 : 1;
            default:
                return -1;
        }
    }
    if (!(ext & 0x0100)) return 1;  // brief extension word
    // Full extension word: a base displacement a CPU32 has, no memory indirection.
    unsigned bd = (ext >> 4) & 3;
    if (bd == 0 || (ext & 0x0008) || (ext & 0x0007)) return -1;
    return 1 + (bd == 2 ? 1 : bd == 3 ? 2 : 0);
}

namespace {

// The CPU32's own F-line words, 0xF800 | ea and a second word: LPSTOP (0xF800 0x01C0 #imm)
// and TBL (bit 15 0, bits 14-12 Dx, 11 signed, 10 unrounded, 8 the table form, 7-6 the size,
// 2-0 Dyn of the register form; the table form's <ea> a control mode, the register form's
// first word 0xF800 | Dym). Any other second word leaves an F-line word like the others.
Insn decode_f800(uint32_t pc, uint16_t op, const Fetch &fetch) {
    uint16_t ext = 0;
    if (!fetch(pc + 2, ext)) return {Op::LineF, 0};
    if (op == 0xF800 && ext == 0x01C0) return {Op::Lpstop, 3};
    unsigned mode = (op >> 3) & 7, reg = op & 7, size = (ext >> 6) & 3;
    if ((ext & 0x8238) || size == 3) return {Op::LineF, 0};
    if (!(ext & 0x0100)) return mode == 0 ? Insn{Op::Tbl, 2} : Insn{Op::LineF, 0};
    bool control = mode == 2 || mode == 5 || mode == 6 || (mode == 7 && reg <= 3);
    if ((ext & 7) || !control) return {Op::LineF, 0};
    uint16_t x = 0;
    if (indexed(mode, reg) && !fetch(pc + 4, x)) return {Op::LineF, 0};
    int w = ea_words(mode, reg, 1u << size, x);
    if (w < 0) return {Op::LineF, 0};
    return {Op::Tbl, 2 + unsigned(w)};
}

}  // namespace

Insn decode(uint32_t pc, const Fetch &fetch) {
    uint16_t op = 0;
    if (!fetch(pc, op)) return {};
    if ((op & 0xFFC0) == 0xF800) return decode_f800(pc, op, fetch);
    Insn insn{classify(op), 0};
    if (insn.op == Op::Engine && !cpu32_addresses(pc, op, fetch)) insn.op = Op::Illegal;
    if (insn.op == Op::Trap) {
        insn.words = trap_length(pc, fetch);
        return insn;
    }
    if (insn.op == Op::Cmp2 || insn.op == Op::SrWrite) {
        uint16_t ext = 0;
        if ((op & 0xF000) == 0x0000 && (op & 0xFF) == 0x7C) {
            insn.words = 2;
            return insn;
        }
        Ea ea = source_ea(op);
        fetch(pc + 2 + 2 * ea.before, ext);
        int w = ea_words((op >> 3) & 7, op & 7, ea.size, ext);
        if (w < 0) return {Op::Illegal, 0};
        insn.words = 1 + ea.before + unsigned(w);
    }
    return insn;
}

// Instructions without an effective address in bits 5-0 (or with one whose length is fixed).
unsigned fixed_length(uint16_t op) {
    switch (op >> 12) {
        case 0x0:
            if ((op & 0x0138) == 0x0108) return 2;                             // MOVEP
            if ((op & 0x0FFF) == 0x0CFC || (op & 0x0FFF) == 0x0EFC) return 3;  // CAS2
            return 0;
        case 0x4:
            if ((op & 0xFFF8) == 0x4808) return 3;       // LINK.L
            if ((op & 0xFFF8) == 0x4E50) return 2;       // LINK.W
            if (op == 0x4E72 || op == 0x4E74) return 2;  // STOP, RTD
            if (op == 0x4E7A || op == 0x4E7B) return 2;  // MOVEC
            if ((op & 0xFFF0) == 0x4E40 || (op & 0xFFF0) == 0x4E50 || (op & 0xFFF0) == 0x4E60 ||
                (op & 0xFFF0) == 0x4E70)
                return 1;  // TRAP, UNLK, MOVE USP, RESET, NOP, RTE, RTS, TRAPV, RTR
            if ((op & 0xFFF8) == 0x4848) return 1;  // BKPT
            return 0;
        case 0x5:
            if ((op & 0x00F8) == 0x00C8) return 2;  // DBcc
            if ((op & 0x00FF) == 0x00FA) return 2;  // TRAPcc.W
            if ((op & 0x00FF) == 0x00FB) return 3;  // TRAPcc.L
            if ((op & 0x00FF) == 0x00FC) return 1;  // TRAPcc
            return 0;
        case 0x6:
            return (op & 0xFF) == 0 ? 2 : (op & 0xFF) == 0xFF ? 3 : 1;
        case 0x7:
        case 0xA:
        case 0xF:
            return 1;
        case 0x8:
            if ((op & 0x01F0) == 0x0140 || (op & 0x01F0) == 0x0180) return 2;  // PACK, UNPK
            return 0;
        default:
            return 0;
    }
}

unsigned length(uint32_t pc, const Fetch &fetch) {
    uint16_t op = 0;
    if (!fetch(pc, op)) return 0;
    if ((op & 0xFFC0) == 0xF800) {
        Insn insn = decode_f800(pc, op, fetch);
        if (insn.op != Op::LineF) return insn.words;
    }
    if (unsigned n = fixed_length(op)) return n;
    if ((op & 0xF1FF) == 0x003C || (op & 0xF1FF) == 0x007C) return 2;  // #imm to CCR, SR
    Ea ea = source_ea(op);
    if (!ea.present) return 1;
    unsigned mode = (op >> 3) & 7, reg = op & 7;
    uint32_t at = pc + 2 + 2 * ea.before;
    uint16_t ext = 0;
    if (indexed(mode, reg) && !fetch(at, ext)) return 0;
    int src = ea_words(mode, reg, ea.size, ext);
    if (src < 0) return 0;
    unsigned words = 1 + ea.before + unsigned(src);
    unsigned line = op >> 12;
    if (line >= 1 && line <= 3) {
        unsigned dmode = (op >> 6) & 7, dreg = (op >> 9) & 7;
        uint16_t dext = 0;
        if (indexed(dmode, dreg) && !fetch(pc + 2 * words, dext)) return 0;
        int dst = ea_words(dmode, dreg, ea.size, dext);
        if (dst < 0) return 0;
        words += unsigned(dst);
    }
    return words;
}

unsigned first_word(uint16_t op) {
    if (classify(op) != Op::Engine) return 1;
    Ea ea = source_ea(op);
    if (!ea.present) return 0;
    if (indexed((op >> 3) & 7, op & 7)) return 2;
    unsigned line = op >> 12;
    if (line >= 1 && line <= 3 && indexed((op >> 6) & 7, (op >> 9) & 7)) return 2;
    return 0;
}

unsigned trap_length(uint32_t pc, const Fetch &fetch) {
    uint16_t op = 0;
    if (!fetch(pc, op)) return 0;
    if (op == 0x4E76) return 1;  // TRAPV
    if ((op & 0xF0F8) == 0x50F8) {
        switch (op & 7) {  // TRAPcc.W, TRAPcc.L, TRAPcc
            case 2:
                return 2;
            case 3:
                return 3;
            case 4:
                return 1;
        }
        return 0;
    }
    bool single = (op & 0xF0C0) == 0x80C0                       // DIVU.W, DIVS.W
                  || (op & 0xFFC0) == 0x4C40                    // DIVUL, DIVSL
                  || (op & 0xF140) == 0x4100                    // CHK.W, CHK.L
                  || ((op & 0xF9C0) == 0x00C0 && op < 0x0600);  // CHK2
    if (!single) return 0;
    Ea ea = source_ea(op);
    uint16_t ext = 0;
    fetch(pc + 2 + 2 * ea.before, ext);
    int w = ea_words((op >> 3) & 7, op & 7, ea.size, ext);
    return w < 0 ? 0 : 1 + ea.before + unsigned(w);
}

}  // namespace sim::cpu32
