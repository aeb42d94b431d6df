// The instructions that the board's CPU core carries out itself, at the exits where the engine
// stops in front of them: BGND, MOVEC, CMP2 and CHK2, MOVE to SR and ANDI/ORI/EORI to SR,
// TRAPV and TRAPcc, TBL and LPSTOP; the line-F words, BKPT and the words a CPU32 does not have
// take their exceptions (cpu_exceptions.cpp).
#include "core_parts.h"

namespace sim {

using namespace core;

// The instructions of the CPU32 that the 68020 core does not do as it does.
void Core::carry_out(uint32_t pc, const cpu32::Insn &insn) {
    cycles_ += kCyclesPerInstruction;
    instructions_++;
    uint16_t op = 0;
    opcode(pc, op);
    switch (insn.op) {
        case cpu32::Op::Bgnd:
            if (s_.bdm_enabled) {
                set_reg(UC_M68K_REG_PC, pc + 2);
                s_.cpu.pcc = pc;
                stop(false);
            } else {
                exception(kIllegalVector, pc);
            }
            return;
        case cpu32::Op::Movec:
            movec(pc, op);
            return;
        case cpu32::Op::Cmp2:
            cmp2(pc, insn.words);
            return;
        case cpu32::Op::SrWrite:
            sr_write(pc, insn.words);
            return;
        case cpu32::Op::LineF:
            exception(kLineFVector, pc);
            return;
        case cpu32::Op::Tbl:
            tbl(pc, insn.words);
            return;
        case cpu32::Op::Lpstop:
            lpstop(pc);
            return;
        case cpu32::Op::Trap: {
            uint32_t next = pc + 2 * insn.words;
            unsigned cc = op == 0x4E76 ? 9 : (op >> 8) & 15;  // TRAPV: VS
            set_reg(UC_M68K_REG_PC, next);
            if (condition(cc, this->sr())) exception(kTrapccVector, next, 0, false, pc);
            return;
        }
        case cpu32::Op::Bkpt:  // the breakpoint-acknowledge cycle finds nothing
        case cpu32::Op::Illegal:
        case cpu32::Op::Engine:
            exception(kIllegalVector, pc);
            return;
    }
}

// MOVEC: the CPU32 has SFC, DFC, USP and VBR; supervisor mode only.
void Core::movec(uint32_t pc, uint16_t op) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t ext = 0;
    uint32_t v = 0;
    if (!s_.read(pc + 2, 2, v, now_ns())) {
        exception(kBusErrorVector, pc, pc + 2, false);
        return;
    }
    ext = uint16_t(v);
    int rn = (ext & 0x8000 ? UC_M68K_REG_A0 : UC_M68K_REG_D0) + ((ext >> 12) & 7);
    uint32_t *control = nullptr;
    switch (ext & 0x0FFF) {
        case 0x000:
            control = &s_.cpu.sfc;
            break;
        case 0x001:
            control = &s_.cpu.dfc;
            break;
        case 0x801:
            control = &s_.cpu.vbr;
            break;
        case 0x800:
            break;  // USP
        default:
            exception(kIllegalVector, pc);
            return;
    }
    uint32_t mask = control == &s_.cpu.sfc || control == &s_.cpu.dfc ? 7 : 0xFFFFFFFF;
    if (op == kMovecFrom) {
        set_reg(rn, control ? *control : inactive_stack());
    } else if (control) {
        *control = reg(rn) & mask;
    } else {
        uint32_t value = reg(rn);
        set_sr_and_stacks(sr, reg(UC_M68K_REG_A7), value);
    }
    set_reg(UC_M68K_REG_PC, pc + 4);
}

// Two operands of the given size at adr, one behind the other (CMP2's bounds, TBL's entries).
// An odd address or a bus error takes its exception for the instruction at pc: false.
bool Core::operand_pair(uint32_t pc, uint32_t adr, unsigned size, uint32_t &first,
                        uint32_t &second) {
    if (size > 1 && (adr & 1)) {
        exception(kAddressErrorVector, pc, adr, false, pc);
        return false;
    }
    uint64_t now = now_ns();
    for (uint32_t k = 0; k < 2; ++k) {
        if (!s_.read(adr + k * size, int(size), k ? second : first, now)) {
            exception(kBusErrorVector, pc, adr + k * size, false, pc);
            return false;
        }
    }
    return true;
}

// CMP2 and CHK2: Rn against the bounds pair at the address, lower bound first. Z: Rn is
// either bound; C: Rn lies outside them (the bounds taken as signed or unsigned alike: Rn -
// lower beyond upper - lower). An address register is compared in 32 bits with the bounds
// sign-extended. X, N and V stay as they were. CHK2 out of bounds: the CHK exception.
void Core::cmp2(uint32_t pc, unsigned words) {
    uint16_t op = 0, ext = 0;
    opcode(pc, op);
    opcode(pc + 2, ext);
    unsigned size = 1u << ((op >> 9) & 3);
    unsigned mode = (op >> 3) & 7, r = op & 7;
    bool control = mode == 2 || mode == 5 || mode == 6 || (mode == 7 && r <= 3);
    uint32_t adr = 0, value = 0;
    bool is_value = false;
    if (!control || !effective_address(pc, op, size, pc + 4, adr, is_value, value) || is_value) {
        exception(kIllegalVector, pc);
        return;
    }
    uint32_t lower = 0, upper = 0;
    if (!operand_pair(pc, adr, size, lower, upper)) return;
    bool address = ext & 0x8000;
    uint32_t rn = reg((address ? UC_M68K_REG_A0 : UC_M68K_REG_D0) + ((ext >> 12) & 7));
    uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    if (address) {
        unsigned index = size == 1 ? 0 : size == 2 ? 1 : 2;
        lower = uint32_t(extend(lower, index));
        upper = uint32_t(extend(upper, index));
        mask = 0xFFFFFFFF;
    }
    rn &= mask;
    lower &= mask;
    upper &= mask;
    bool z = rn == lower || rn == upper;
    bool c = ((rn - lower) & mask) > ((upper - lower) & mask);
    uint32_t ccr = this->sr() & 0x1A;
    set_ccr(ccr | (z ? 0x04 : 0) | (c ? 0x01 : 0));
    uint32_t next = pc + 2 * words;
    set_reg(UC_M68K_REG_PC, next);
    if (c && (ext & 0x0800)) exception(kChkVector, next, 0, false, pc);
}

// TBLU, TBLS, TBLUN and TBLSN (CPU32 Reference Manual, section 4): the entries E(n) and
// E(n+1) of a table at <ea> (n = Dx[15:8], scaled by the size) or the registers Dym and Dyn,
// interpolated with the fraction f = Dx[7:0]: E(n) x 256 + (E(n+1) - E(n)) x f, the entries
// sign- or zero-extended. Rounded (TBLU, TBLS), that over 256, rounded up at one half, goes
// into the low byte, word or long of Dx. Unrounded (the N forms), the integer part goes into
// Dx[15:8], Dx[23:8] or Dx[31:8] and the fraction into Dx[7:0], a byte's or a word's result
// sign- or zero-extended into the rest; a long keeps 24 integer bits. N and Z of the result,
// V for an unrounded long whose integer part does not fit, C cleared, X unchanged
// (*recalled*).
void Core::tbl(uint32_t pc, unsigned words) {
    uint16_t op = 0, ext = 0;
    opcode(pc, op);
    opcode(pc + 2, ext);
    unsigned size_index = (ext >> 6) & 3, size = 1u << size_index;
    bool is_signed = ext & 0x0800, rounded = !(ext & 0x0400);
    int dx = UC_M68K_REG_D0 + ((ext >> 12) & 7);
    uint32_t x = reg(dx), e0 = 0, e1 = 0;
    if (ext & 0x0100) {
        uint32_t adr = 0, value = 0;
        bool is_value = false;
        if (!effective_address(pc, op, size, pc + 4, adr, is_value, value) || is_value) {
            exception(kBusErrorVector, pc, pc + 4, false, pc);  // its extension words
            return;
        }
        adr += ((x >> 8) & 0xFF) * size;
        if (!operand_pair(pc, adr, size, e0, e1)) return;
    } else {
        e0 = reg(UC_M68K_REG_D0 + (op & 7));
        e1 = reg(UC_M68K_REG_D0 + (ext & 7));
    }
    auto entry = [&](uint32_t e) -> int64_t {
        if (is_signed) return extend(e, size_index);
        return size == 4 ? int64_t(e) : int64_t(e & ((1u << (8 * size)) - 1));
    };
    int64_t y0 = entry(e0), y1 = entry(e1);
    int64_t i = y0 * 256 + (y1 - y0) * int64_t(x & 0xFF);
    uint32_t result = 0, ccr = this->sr() & 0x10;  // X stays
    bool negative = false;
    if (rounded) {
        int64_t y = (i + 128) >> 8;
        uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        result = (x & ~mask) | (uint32_t(y) & mask);
        negative = (uint32_t(y) >> (8 * size - 1)) & 1;
        if ((uint32_t(y) & mask) == 0) ccr |= 0x04;
    } else {
        result = uint32_t(i);  // the low 32 bits: sign- or zero-extended below a long
        negative = result >> 31;
        if (result == 0) ccr |= 0x04;
        bool fits = is_signed ? i >= INT32_MIN && i <= INT32_MAX : i >= 0 && i <= UINT32_MAX;
        if (size == 4 && !fits) ccr |= 0x02;
    }
    if (negative) ccr |= 0x08;
    set_reg(dx, result);
    set_ccr(ccr);
    set_reg(UC_M68K_REG_PC, pc + 2 * words);
}

// LPSTOP #imm, privileged: SR from the immediate, then the CPU stops until a reset, an
// interrupt above the new mask (nothing on this board raises one) or BKPT, which enters
// background mode with the PC behind the LPSTOP (*recalled*). The SIM's watchdog runs on.
void Core::lpstop(uint32_t pc) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t imm = 0;
    opcode(pc + 4, imm);
    uint32_t other = inactive_stack(), active = reg(UC_M68K_REG_A7);
    set_sr_and_stacks(imm & kSrMask, active, other);
    set_reg(UC_M68K_REG_PC, pc + 6);
    spinning_ = true;
}

// MOVE to SR and ANDI/ORI/EORI to SR, privileged. The engine starts behind it with the new
// SR, so that what runs behind a switch to user mode is translated as user code.
void Core::sr_write(uint32_t pc, unsigned words) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t op = 0, imm = 0;
    opcode(pc, op);
    uint32_t value = 0;
    if ((op & 0xFFC0) == 0x46C0) {
        uint32_t adr = 0;
        bool is_value = false;
        unsigned mode = (op >> 3) & 7;
        if (mode == 1 || !effective_address(pc, op, 2, pc + 2, adr, is_value, value)) {
            exception(kIllegalVector, pc);
            return;
        }
        if (!is_value) {
            if (adr & 1) {
                exception(kAddressErrorVector, pc + 2 * words, adr, false, pc);
                return;
            }
            if (!s_.read(adr, 2, value, now_ns())) {
                exception(kBusErrorVector, pc + 2 * words, adr, false, pc);
                return;
            }
        }
    } else {
        opcode(pc + 2, imm);
        switch (op) {
            case 0x007C:
                value = sr | imm;
                break;
            case 0x027C:
                value = sr & imm;
                break;
            default:
                value = sr ^ imm;
                break;
        }
    }
    uint32_t other = inactive_stack(), active = reg(UC_M68K_REG_A7);
    set_sr_and_stacks(value & 0xFFFF, active, other);
    set_reg(UC_M68K_REG_PC, pc + 2 * words);
}

}  // namespace sim
