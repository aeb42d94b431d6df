// Parallel-port background debug interface of the CPU32: frames, reset, stop, step, line check.
#pragma once
#include <cstdint>

// Interface response: class in the high word, data or detail in the low word; 0 is success.
constexpr uint32_t BDM_CLASS_DATA = 0x00000000;    // valid data from the target
constexpr uint32_t BDM_CLASS_TARGET = 0x00010000;  // status bit set: not ready, bus error, illegal
constexpr uint32_t BDM_CLASS_PORT = 0x00020000;    // no base address for the port
constexpr uint32_t BDM_CLASS_LINES = 0x00030000;   // line check failed, nothing clocked
constexpr uint32_t BDM_CLASS_NOFREEZE = 0x00040000;  // target did not enter background mode

constexpr uint32_t BDM_NOT_READY = 0x00010000;
constexpr uint32_t BDM_CMD_COMPLETE = 0x0000FFFF;

// Line status flags of bdm_getstat.
constexpr uint16_t BDM_STAT_RUNNING = 0x01;
constexpr uint16_t BDM_STAT_RESET = 0x02;
constexpr uint16_t BDM_STAT_NOCABLE = 0x04;
constexpr uint16_t BDM_STAT_NOPOWER = 0x08;

uint32_t bdm_init(uint16_t PORT, uint16_t SPEED);
void bdm_reset();
void bdm_reset1();
uint32_t bdm_stop();
uint32_t bdm_clock(uint16_t CMD);
uint32_t bdm_step();
uint32_t bdm_clk(uint16_t COUNT);
uint16_t bdm_getstat();

// Microseconds on the clock of the port that bdm_init found: the monotonic clock for a real
// port (also while no port is known), the board's simulated time for the simulated board.
// The engine bounds its waits for the target with it.
uint64_t bdm_clock_us();
// report is called once when a signal ends the process, at the next port access or wait, before
// the port is released: for the program to end its open line and say what was interrupted.
void bdm_on_signal_exit(void (*report)(int sig));
// The name of the running program (kavlo, kavlo-read), at the start of the lines on stderr.
const char *bdm_program_name();
