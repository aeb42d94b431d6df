// Register access to a PC parallel port, as bgndio needs it. The backend of each port is chosen
// by the environment (KAVLO_LPT1, KAVLO_LPT2): a ppdev device, direct I/O ("io:0x378"), or the
// simulated board ("sim"). bgndio sees only these operations.
#pragma once
#include <cstdint>

// Base address of parallel port 1 or 2, or 0 when the port cannot be used (a line on stderr
// then says why). The first lookup of a port opens and claims its device; the value is a
// handle that the register operations below take.
uint16_t lpt_base(uint16_t port);
void lpt_write_data(uint16_t base, uint8_t value);
uint8_t lpt_read_status(uint16_t base);
uint8_t lpt_read_control(uint16_t base);
void lpt_write_control(uint16_t base, uint8_t value);
// Busy-wait a number of delay units (see LPT_DELAY_UNIT_NS); 0 is not special here.
void lpt_wait(uint32_t units);
// Microseconds on the port's own clock: the monotonic clock for a real port, the board's
// simulated time for the simulated board (so bounded waits stay deterministic there).
uint64_t lpt_clock_us(uint16_t base);
// Leaves the lines idle and releases every port opened so far. Also runs at exit and on the
// termination signals.
void lpt_release_all();
