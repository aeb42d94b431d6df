// What the files of the board's CPU core share (board_cpu.cpp, cpu_engine.cpp,
// cpu_exceptions.cpp, cpu_instructions.cpp, cpu_effective_address.cpp): the core's
// constants, the vectors, and small helpers. Private to them: the engine's header goes no
// further.
#pragma once
#include "board_cpu.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unicorn/unicorn.h>

namespace sim::core {

inline constexpr uint64_t kCyclesPerInstruction = 6;
inline constexpr uint64_t kRunAheadNs = 100'000;
inline constexpr uint64_t kNoEnd = 1ull << 32;   // an end address the 32-bit PC never has
inline constexpr uint32_t kRegsPage = 0xFFF000;  // the page of the internal modules' registers
inline constexpr uint32_t kPage = 0x1000;        // the engine's page size on m68k
inline constexpr uint16_t kBraSelf = 0x60FE;
inline constexpr uint16_t kMovecFrom = 0x4E7A;
// The board's own instructions (see sr()): a page whose 24-bit alias (0x080000) is no memory.
inline constexpr uint32_t kStubPage = 0xFF080000;
inline constexpr uint32_t kAliasBase = 0x01000000;  // from here up: aliases of the 16 MiB (A31-A24)
inline constexpr uint16_t kMoveFromCcrD0 = 0x42C0;  // MOVE CCR,D0
inline constexpr uint32_t kSrMask = 0xE71F;         // T1 T0 S, I2-I0, X N Z V C
inline constexpr uint64_t kFlushBytes = 2 << 20;    // target code translated before a flush
inline constexpr uint64_t kBlockOverhead = 16;      // a block's own share, in target bytes

// The engine's exception numbers that are no vectors.
inline constexpr uint32_t kExcpRte = 0x100;

enum Vector : unsigned {
    kBusErrorVector = 2,
    kAddressErrorVector = 3,
    kIllegalVector = 4,
    kZeroDivideVector = 5,
    kChkVector = 6,
    kTrapccVector = 7,
    kPrivilegeVector = 8,
    kTraceVector = 9,
    kLineAVector = 10,
    kLineFVector = 11,
    kBreakpointVector = 12,
    kFormatErrorVector = 14,
    kTrap0Vector = 32,
};

inline bool overlaps(uint32_t page, uint32_t base, uint32_t size) {
    return page < base + size && base < page + kPage;
}

// Which instruction words the board takes over, by their first word alone
// (cpu32::first_word), for the scan of every block the engine is about to run.
struct OpTable {
    std::array<uint8_t, 0x10000> kind{};
    OpTable() {
        for (uint32_t op = 0; op < 0x10000; ++op)
            kind[op] = uint8_t(cpu32::first_word(uint16_t(op)));
    }
};
inline const OpTable &op_table() {
    static const OpTable table;
    return table;
}

// The engine's CPU state in a saved context: the registers, then SR without the condition
// codes, and the condition codes as the engine keeps them between instructions (the last
// operation and its operands). Offsets from the start of the state.
inline constexpr int kCtxD0 = 0, kCtxPc = 64, kCtxSr = 68, kCtxCcOp = 88, kCtxCcX = 92,
                     kCtxCcN = 96, kCtxCcV = 100, kCtxCcC = 104, kCtxCcZ = 108;
enum CcOp : uint32_t { kFlags = 1, kAddB = 2, kSubB = 5, kCmpB = 8, kLogic = 11 };

// The instructions behind which the engine ends a block of translated code.
inline bool ends_block(uint16_t op) {
    if ((op & 0xF000) == 0x6000) return true;                             // Bcc, BRA, BSR
    if ((op & 0xF0F8) == 0x50C8 || (op & 0xF0F8) == 0x50F8) return true;  // DBcc, TRAPcc
    if ((op & 0xFF80) == 0x4E80) return true;                             // JSR, JMP
    if ((op & 0xFFF0) == 0x4E40 || (op >= 0x4E72 && op <= 0x4E77)) return true;
    return op == 0x4AFC || (op & 0xF000) == 0xA000 || (op & 0xF000) == 0xF000;
}

// The condition cc (Bcc, Scc, TRAPcc) of the condition codes in sr.
inline bool condition(unsigned cc, uint32_t sr) {
    bool c = sr & 1, v = sr & 2, z = sr & 4, n = sr & 8;
    switch (cc & 15) {
        case 0:
            return true;
        case 1:
            return false;
        case 2:
            return !c && !z;  // HI
        case 3:
            return c || z;  // LS
        case 4:
            return !c;
        case 5:
            return c;
        case 6:
            return !z;
        case 7:
            return z;
        case 8:
            return !v;
        case 9:
            return v;
        case 10:
            return !n;
        case 11:
            return n;
        case 12:
            return n == v;  // GE
        case 13:
            return n != v;  // LT
        case 14:
            return !z && n == v;  // GT
        default:
            return z || n != v;  // LE
    }
}

inline int32_t extend(uint32_t v, unsigned size_index) {
    return size_index == 0 ? int8_t(v) : size_index == 1 ? int16_t(v) : int32_t(v);
}

}  // namespace sim::core
