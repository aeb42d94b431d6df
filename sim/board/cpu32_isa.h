// The CPU32's instruction set as the board decides it: which instruction words the engine's
// 68020 may execute as they are, and which the board takes over because a CPU32 does them
// differently or not at all (CPU32 Reference Manual, chapters 4 and 6). The lengths it gives
// are those of the instructions whose address the board needs behind them.
#pragma once
#include <cstdint>
#include <functional>

namespace sim::cpu32 {

enum class Op : uint8_t {
    Engine,   // executed by the engine as a CPU32 executes it
    Illegal,  // no CPU32 instruction (68020 only, memory indirect): illegal instruction, vector 4
    Bkpt,     // BKPT #n: the acknowledge cycle finds nothing, then vector 4
    LineF,    // an F-line word other than TBL and LPSTOP: vector 11
    Tbl,      // TBLU, TBLS, TBLUN, TBLSN
    Lpstop,   // LPSTOP #imm
    Bgnd,     // BGND
    Movec,    // MOVEC
    Cmp2,     // CMP2 and CHK2
    SrWrite,  // MOVE to SR, ANDI/ORI/EORI to SR
    Trap,     // TRAPV, TRAPcc (which the engine's 68020 does not have)
};

// The word at an address of the target's memory; false where there is none.
using Fetch = std::function<bool(uint32_t adr, uint16_t &word)>;

struct Insn {
    Op op = Op::Engine;
    unsigned words = 0;  // length in words, where known (0: not needed, or no instruction)
};

// The instruction at pc.
Insn decode(uint32_t pc, const Fetch &fetch);

// The length in words of the instruction at pc as the CPU32 (or the engine's 68020) decodes
// it; 0 where no instruction starts there or its length is not known.
unsigned length(uint32_t pc, const Fetch &fetch);

// What the first word alone says: 0 the engine executes it, 1 the board takes it over, 2 it
// depends on the words behind it (an address that may be memory indirect): decode() tells.
unsigned first_word(uint16_t op);

// The length in words of the instruction at pc, for those that raise the exceptions with a
// format $2 frame (DIVU/DIVS, DIVUL/DIVSL, CHK, CHK2, TRAPcc, TRAPV); 0 for any other.
unsigned trap_length(uint32_t pc, const Fetch &fetch);

// Words that the engine's translator cannot take: its 68881 instructions (coprocessor 1,
// 0xF200-0xF3FF). It crashes on a conditional with a condition above 31, in the word itself
// or, for FScc, FDBcc and FTRAPcc, in the word behind it, and aborts on command words it
// does not know. The board must never let it translate one, wherever it stands; to the
// CPU32 they are F-line words like any other.
constexpr bool translator_unsafe(uint16_t op) {
    return op >= 0xF200 && op <= 0xF3FF;
}

// Extension words of an effective address (mode, register) of an operand of size bytes whose
// first extension word is ext; -1: no address a CPU32 has (memory indirect, reserved).
int ea_words(unsigned mode, unsigned reg, unsigned size, uint16_t ext);

}  // namespace sim::cpu32
