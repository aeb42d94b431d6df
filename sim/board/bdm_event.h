// The record of one background command as the target took it: what board_bdm.cpp logs and the
// probe (board_probe.h) hands out. A header of its own so that the board's inside
// (board_state.h) holds the log without including the probe, which stands above it.
#pragma once
#include <cstdint>

namespace sim {

// One background command as the board executed it (the probe's log).
// Every command word the target took as a command is logged, except NOP (the filler of the
// completion polls and the closing frame of a stop).
struct BdmEvent {
    uint16_t command = 0;  // command word as on the wire, e.g. 0x1800 WRITE byte,
                           // 0x2080 WDREG D0, 0x2088 WAREG A0, 0x2480 WSREG PC,
                           // 0x0C00 GO
    uint32_t address = 0;  // memory address used (READ/WRITE/DUMP/FILL)
    uint32_t value = 0;    // data written or read, register value; GO: the PC
    uint32_t result = 0;   // final answer: 0x0000FFFF complete, data (a long
                           // read: the whole value), 0x10001 bus error, 0x1FFFF
                           // illegal; GO: 0
};

}  // namespace sim
