// The debug port layer below bgndio: the lookup of a port, the register access of a PC parallel
// port, its delay unit, clock and release. The backend of each port is chosen by the
// environment (KAVLO_LPT1, KAVLO_LPT2) from one table (lpt.cpp): a ppdev device, direct I/O
// ("io:0x378"), the simulated board ("sim") or the USB debug cable ("ftdi..."). bgndio drives
// the port through its cable (lpt_cable.h), which for a register port uses these register
// operations; the layer uses host/process for its signals, nothing above it.
#pragma once
#include <cstdint>

// One delay unit of lpt_wait, on the monotonic clock.
constexpr uint32_t LPT_DELAY_UNIT_NS = 250;

// Base address of parallel port 1 or 2, or 0 when the port cannot be used (a line on stderr
// then says why, once). The first lookup of a port opens and claims its device; later ones
// only return the value: the I/O base for io: ports, else the port number as a handle. The
// register operations below take it.
uint16_t lpt_base(uint16_t port);
void lpt_write_data(uint16_t base, uint8_t value);
uint8_t lpt_read_status(uint16_t base);
uint8_t lpt_read_control(uint16_t base);
void lpt_write_control(uint16_t base, uint8_t value);
// Busy-wait a number of delay units (LPT_DELAY_UNIT_NS each) for the port of base, on the
// monotonic clock; the simulated board counts them instead. A base that is no open port waits
// on the monotonic clock. 0 is not special here.
void lpt_wait(uint16_t base, uint32_t units);
// Microseconds on the port's own clock: the monotonic clock for a real port (and for a base
// that is no open port), the board's simulated time for the simulated board (so bounded waits
// stay deterministic there).
uint64_t lpt_clock_us(uint16_t base);
// Exit status of a process whose simulated flash could not be written back to its file
// (KAVLO_SIM_FLASH) at exit, when the run itself had succeeded; the line on stderr says why.
constexpr int LPT_EXIT_FLASH_FILE = 4;

// What LPTn (1 or 2) is, as KAVLO_LPTn chooses it, for messages: "the USB debug cable LPT1
// (ftdi:serial=...)" for a USB cable, else "the parallel port". Valid until the next call.
const char *lpt_describe(uint16_t lpt);

// Leaves the lines idle and releases every port opened so far (the next lookup opens it
// anew). Returns false when the simulated flash could not be written back to its file.
// Also runs at exit and on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ (see
// lpt_on_signal_exit).
bool lpt_release_all();

// Catches SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ from now on (a program calls this first
// thing, before it creates any file; the first open of a port does it too, with no report),
// with the program's report and cleanup: the process's signal and exit policy, in
// host/process/process.h. The ports are what it releases; at exit a failed write-back of the
// simulated flash turns a 0 into LPT_EXIT_FLASH_FILE.
void lpt_on_signal_exit(bool (*report)(int sig), void (*cleanup)() = nullptr);
