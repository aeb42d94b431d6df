// Background debug interface of the CPU32: frames, reset, stop, step, line check, on the cable
// that bdm_init finds for the port (host/lpt/lpt_cable.h: the parallel-port cable, or the USB
// debug cable).
#pragma once
#include <cstdint>

// Interface response: class in the high word, data or detail in the low word; 0 is success.
constexpr uint32_t BDM_CLASS_DATA = 0x00000000;    // valid data from the target
constexpr uint32_t BDM_CLASS_TARGET = 0x00010000;  // status bit set: not ready, bus error, illegal
constexpr uint32_t BDM_CLASS_PORT = 0x00020000;    // no base address for the port
constexpr uint32_t BDM_CLASS_LINES = 0x00030000;   // line check failed, nothing clocked
constexpr uint32_t BDM_CLASS_NOFREEZE = 0x00040000;  // target did not enter background mode

constexpr uint32_t BDM_NOT_READY = 0x00010000;
constexpr uint32_t BDM_BUS_ERROR = 0x00010001;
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
// Waits until the target has stopped (the lines no longer show it running: FREEZE, or a line
// fault), at most limit_us on bdm_clock_us's clock. On the parallel port it polls the lines
// (bdm_getstat), reading the clock every 64 polls, and calls each_poll (may be null) for every
// poll that finds the target running. On a USB cable one transfer waits on the cable itself
// (MPSSE 0x88 on FREEZE), and each_poll is called about every millisecond meanwhile (as the cable's
// latency timer lets its reads return). Returns 0 when
// the target stopped, 2 when limit_us ran out first; polls (may be null) receives the calls
// of each_poll that it made.
int16_t bdm_wait_stopped(uint64_t limit_us, void (*each_poll)(), uint32_t *polls);
// Catches the termination signals from now on (a program calls it first thing). report is
// called once when a signal comes, at the next port access or wait or at exit, before the port
// is released: it returns true when the signal interrupted the work (it has ended its open
// line and said what was interrupted; exit status 128 + signal), false when the work was
// done (it has said so; the exit status stays). cleanup (async-signal-safe) removes the
// program's temporary files when a second signal ends the process at once.
void bdm_on_signal_exit(bool (*report)(int sig), void (*cleanup)() = nullptr);
// What the port of index PORT (as bdm_init takes it) is, for messages: "the parallel port",
// or "the USB debug cable LPT1 (ftdi:...)".
const char *bdm_port_description(uint16_t PORT);
// The name of the running program (kavlo, kavlo-read), at the start of the lines on stderr.
const char *bdm_program_name();

// ---- batches ----
//
// A batch is a run of frames whose words do not depend on earlier answers, each with the
// answer it must have. On the parallel port its frames are exchanged one by one and checked
// as they go: it stops after the first frame whose answer is not what it had to be, so the
// frames on the wire are those that frame-by-frame exchange sends. On a USB cable the frames
// go out together (a transfer of up to a few hundred), and are checked afterwards: frames after
// the first wrong answer may have reached the target, which bdm_batch_ran_ahead tells; the
// caller then resynchronises (bdm_resync) and resumes at that frame's element explicitly.
// Every frame's answer includes its line check: a frame with FREEZE, power or the cable
// missing is never what it had to be.

// What a frame's answer must be.
constexpr uint8_t BDM_EXPECT_ANY = 0;        // anything, with the lines in order
constexpr uint8_t BDM_EXPECT_DATA = 1;       // class 0: data (with mask, data & mask == value)
constexpr uint8_t BDM_EXPECT_NOT_READY = 2;  // 0x00010000: a command word or operand taken
constexpr uint8_t BDM_EXPECT_COMPLETE = 3;   // 0x0000FFFF: command complete

struct BDM_FRAME {
    uint16_t cmd;    // the word sent
    uint8_t expect;  // BDM_EXPECT_*
    uint8_t check;   // 1: no later frame goes out before this one's answer is checked
    uint16_t mask;   // BDM_EXPECT_DATA: the data bits that must equal value (0: any data)
    uint16_t value;
};

// Exchanges count frames. answers[i] receives the interface response of frame i (as
// bdm_clock returns it) and status[i] the line status flags (bdm_getstat's) at it, for every
// frame up to and including the first that was not as expected. Returns the number of frames
// before that one: count when all were as expected.
uint32_t bdm_batch(const BDM_FRAME *frames, uint32_t count, uint32_t *answers, uint16_t *status);
// bdm_wait_stopped, then, once it returned 0, bdm_batch of the frames: good receives what
// bdm_batch returns (0 when the wait ran out: no frame is sent then). On a USB cable the
// batch's first transfer goes behind the wait in the same transfer and runs as soon as
// FREEZE comes: a driver's result is read in the round trip of the wait.
int16_t bdm_wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const BDM_FRAME *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good);
// Whether the frames of a batch go out before their answers are checked (a USB cable).
bool bdm_batch_ran_ahead();
// Whether the last batch stopped at a USB error that the cable recovered from: the answers
// from the frame it returned on are unknown (class 3, no cable), the target's state is not.
bool bdm_batch_usb_error();
// NOP frames until the target answers command complete (at most limit of them); returns the
// last response.
uint32_t bdm_resync(uint16_t limit);
// The USB debug cables that KAVLO_LPTn=ftdi would take, one line each (lpt_link_cables).
int bdm_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
               uint32_t error_size);
// A note for the line that a lost USB cable puts on stderr (kavlo: that the flash is
// incomplete); the line says what was interrupted.
void bdm_set_loss_note(const char *note);
