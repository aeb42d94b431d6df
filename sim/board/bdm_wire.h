// The words of the CPU32's background serial interface, named once for the board's files (the
// lines they travel on are in connector.h, the parallel cable's pin table in parallel_cable.h).
// The host's interface driver (kavlo/bgndio) keeps constants of its own on purpose, so that
// the two sides check each other instead of sharing a mistake.
#pragma once
#include <cstdint>

namespace sim {

// Background commands: command words, and the groups the register commands fall in (the low
// four bits name the register).
namespace bdm {
constexpr uint16_t kNop = 0x0000;
constexpr uint16_t kGo = 0x0C00;
constexpr uint16_t kCall = 0x0800;  // and the 32-bit address, high word first
constexpr uint16_t kRst = 0x0400;
constexpr uint16_t kWrite = 0x1800;  // memory commands: bits 7-6 give the operand size
constexpr uint16_t kRead = 0x1900;
constexpr uint16_t kFill = 0x1C00;
constexpr uint16_t kDump = 0x1D00;
constexpr uint16_t kMemoryOpMask = 0xFF3F;  // the memory command without its size bits
constexpr uint16_t kSizeMask = 0x00C0;
constexpr uint16_t kSizeByte = 0x0000, kSizeWord = 0x0040, kSizeLong = 0x0080;
constexpr uint16_t kWriteDataReg = 0x2080;  // WDREG Dn / WAREG An
constexpr uint16_t kReadDataReg = 0x2180;   // RDREG Dn / RAREG An
constexpr uint16_t kWriteSysReg = 0x2480;   // WSREG
constexpr uint16_t kReadSysReg = 0x2580;    // RSREG
constexpr uint16_t kRegGroupMask = 0xFFF0;

// Answers, 17 bits: the status bit 16 and the data bits 15-0.
constexpr uint32_t kNotReady = 0x10000;
constexpr uint32_t kComplete = 0x0FFFF;
constexpr uint32_t kBusError = 0x10001;
constexpr uint32_t kIllegal = 0x1FFFF;
}  // namespace bdm

}  // namespace sim
