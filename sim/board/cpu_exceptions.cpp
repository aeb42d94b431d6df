// Exception processing of the board's CPU core as the CPU32 does it.
//
// The engine does no exception processing of its own on m68k: an exception calls its
// interrupt hook, and RTE arrives there too. The board builds the CPU32 stack frame on the
// supervisor stack, fetches the vector through VBR, and takes RTE back. Frames as the
// CPU32 stacks them (CPU32 Reference Manual 6.2): format $0 of four words, with the next
// instruction's address for TRAP #n and the instruction's own address for the illegal
// instruction, line A, line F and the privilege violation, so that RTE runs it again;
// format $2 of six words for zero divide, CHK, CHK2, TRAPcc, TRAPV and trace, with the
// next instruction's address as PC and the address of the instruction that caused it;
// format $C of twelve words for bus and address errors. A bus or address error while it
// processes a bus error, an address error or the reset is a double bus fault: background
// mode when it is enabled, otherwise the CPU halts until the next reset. After a bus or
// address error and a double bus fault the board records FAR (the address of the failed
// access), PCC (the address of the instruction) and ATEMP (the supervisor stack pointer at
// which the frame was stacked, our reading: the notes give no value for it).
//
// Address errors: a word or long operand at an odd address, and an instruction fetch at an
// odd address (a JMP, BSR, RTS or RTE to one), take vector 3 with the format $C frame. An
// odd fetch is found before the instruction runs; an odd operand after the instruction
// has run (the engine carries the access out: a CPU32 would not), so its registers show
// the instruction's other effects.
//
// VBR, SFC and DFC live in the board: the background commands reach them and the
// exceptions use VBR.
#include "core_parts.h"

namespace sim {

using namespace core;

void Core::stop(bool halt) {
    stop_at_ = now_ns();
    stop_halts_ = halt;
}

void Core::double_fault(uint32_t fault_adr, uint32_t insn_adr, uint32_t sp) {
    s_.cpu.far = fault_adr;
    s_.cpu.pcc = insn_adr;
    s_.cpu.atemp = sp;
    stop(!s_.bdm_enabled);
}

// Exception processing as the CPU32 does it. pc goes into the frame; for bus and address
// errors fault_adr is the address of the failed access; insn_adr is the address of the
// instruction that caused it (format $2 and $C frames; ~0: pc). false: it ended in a double
// bus fault.
bool Core::exception(unsigned vector, uint32_t pc, uint32_t fault_adr, bool fault_write,
                     uint32_t insn_adr) {
    exceptions_++;
    if (insn_adr == ~0u) insn_adr = pc;
    bool fault = vector == kBusErrorVector || vector == kAddressErrorVector;
    uint32_t sr = this->sr();
    bool s = sr & 0x2000;
    uint32_t active = reg(UC_M68K_REG_A7), other = inactive_stack();
    uint32_t ssp = s ? active : other, usp = s ? other : active;

    // Format 2 carries the address of the instruction that caused the exception.
    bool format2 = vector == kZeroDivideVector || vector == kChkVector || vector == kTrapccVector ||
                   vector == kTraceVector;
    unsigned words = fault ? 12 : format2 ? 6 : 4;
    uint16_t format = fault ? 0xC : format2 ? 0x2 : 0x0;
    uint32_t sp = ssp - words * 2;
    if (fault) {
        s_.cpu.far = fault_adr;
        s_.cpu.pcc = insn_adr;
        s_.cpu.atemp = sp;
    }
    uint64_t now = now_ns();
    bool ok = !(sp & 1);
    auto put = [&](uint32_t at, int size, uint32_t v) { ok = ok && s_.write(at, size, v, now); };
    put(sp, 2, sr);
    put(sp + 2, 4, pc);
    put(sp + 6, 2, uint32_t(format << 12 | vector * 4));
    if (format2) put(sp + 8, 4, insn_adr);
    if (fault) {
        put(sp + 8, 4, fault_adr);                  // faulted address
        put(sp + 12, 4, 0);                         // data output buffer
        put(sp + 16, 4, insn_adr);                  // current instruction PC
        put(sp + 20, 2, 0);                         // internal transfer count
        put(sp + 22, 2, fault_write ? 0 : 0x0040);  // special status word: RW bit
    }
    uint32_t handler = 0;
    ok = ok && s_.read(s_.cpu.vbr + vector * 4, 4, handler, now);
    if (!ok) {
        if (fault || in_fault_processing_) {
            double_fault(sp, insn_adr, sp);
            return false;
        }
        in_fault_processing_ = true;
        bool taken = exception(kBusErrorVector, pc, sp, true, insn_adr);
        in_fault_processing_ = false;
        return taken;
    }
    if (handler & 1) {  // address error at the first prefetch
        if (fault || in_fault_processing_) {
            double_fault(handler, insn_adr, sp);
            return false;
        }
        set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
        return exception(kAddressErrorVector, handler, handler, false, insn_adr);
    }
    set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
    set_reg(UC_M68K_REG_PC, handler);
    return true;
}

bool Core::return_from_exception() {
    uint32_t sp = reg(UC_M68K_REG_A7), sr = 0, pc = 0, fv = 0;
    uint32_t at = insn_pc_;
    if (!(this->sr() & 0x2000)) return exception(kPrivilegeVector, at);
    uint64_t now = now_ns();
    if ((sp & 1) != 0) return exception(kAddressErrorVector, at, sp, false, at);
    if (!s_.read(sp, 2, sr, now) || !s_.read(sp + 2, 4, pc, now) || !s_.read(sp + 6, 2, fv, now))
        return exception(kBusErrorVector, at, sp, false, at);
    unsigned size;
    switch (fv >> 12) {
        case 0x0:
            size = 8;
            break;
        case 0x2:
            size = 12;
            break;
        case 0xC:
            size = 24;
            break;
        default:
            return exception(kFormatErrorVector, at);
    }
    uint32_t usp = inactive_stack();
    set_sr_and_stacks(sr, sp + size, usp);
    set_reg(UC_M68K_REG_PC, pc);
    if (pc & 1) return exception(kAddressErrorVector, pc, pc, false, at);
    return true;
}

// An exception the engine raised at the instruction at insn_pc_.
void Core::engine_exception(unsigned n, uint32_t now_pc) {
    uint32_t at = insn_pc_;
    if (n == kExcpRte) {
        return_from_exception();
    } else if (n >= kTrap0Vector && n < kTrap0Vector + 16) {
        exception(n, at + 2);
    } else if (n == kZeroDivideVector || n == kChkVector || n == kTrapccVector) {
        unsigned words = cpu32::trap_length(at, fetch_);
        exception(n, words ? at + 2 * words : now_pc, 0, false, at);
    } else if (n == kIllegalVector || n == kPrivilegeVector || n == kLineAVector ||
               n == kLineFVector) {
        exception(n, at);
    } else if (n < 256) {
        exception(n, now_pc);
    } else {
        exception(kIllegalVector, at);
    }
}

void Core::breakpoint() {
    spinning_ = false;
    exception(kBreakpointVector, reg(UC_M68K_REG_PC));
}

}  // namespace sim
