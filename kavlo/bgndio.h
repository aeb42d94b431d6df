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
// answer it must have. It stops at the first frame whose answer is not what it had to be, and
// then says where the target is (BDM_STOP), so that the caller goes on the same way on every
// cable. On the parallel port its frames are exchanged one by one and checked as they go:
// nothing after that frame has been sent, and the caller goes on from its answer frame by
// frame, so the frames on the wire are those that frame-by-frame exchange sends. On a USB cable
// the frames go out together (a transfer of up to a few hundred) and are checked afterwards:
// frames after the wrong answer may have reached the target, and the cable has resynchronised
// it (NOPs until command complete) for the caller to send that frame's command again; or the
// frame met a line fault, and nothing more is sent. Every frame's answer includes its line
// check: a frame with FREEZE, power or the cable missing is never what it had to be.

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

// Where the target is when a batch stopped at frame good (the first not as expected).
// At the answer: it has taken the frames up to and including frame good and none after; the
// exchange goes on from that frame's answer, frame by frame (the parallel port; a lost cable).
constexpr uint8_t BDM_AT_ANSWER = 0;
// Resynchronised: later frames reached it too, and the cable has then sent NOP frames, at most
// BDM_RESYNC_LIMIT, until it answered command complete (resync: the last NOP's answer,
// BDM_CMD_COMPLETE when it is in step). The frames before frame good stand; the command of
// frame good is to be sent again from its command word.
constexpr uint8_t BDM_RESYNCED = 1;
// A line fault: later frames may have reached it, and frame good's line check failed (FREEZE,
// power, the cable). No frame more for a target that may be running: answers[good] ends the
// work.
constexpr uint8_t BDM_LINE_FAULT = 2;
constexpr uint16_t BDM_RESYNC_LIMIT = 1000;

struct BDM_STOP {
    uint8_t where;         // BDM_AT_ANSWER, BDM_RESYNCED, BDM_LINE_FAULT
    bool transfer_failed;  // BDM_RESYNCED: frame good's USB transfer failed (the cable recovered
                           // from it): the answers from it on are the cable's, not the target's
    uint32_t resync;       // BDM_RESYNCED: the last NOP's answer
};

// Exchanges count frames. answers[i] receives the interface response of frame i (as
// bdm_clock returns it) and status[i] the line status flags (bdm_getstat's) at it, for every
// frame up to and including the first that was not as expected. Returns the number of frames
// before that one: count when all were as expected; else stop (may be null) receives where
// the target is.
uint32_t bdm_batch(const BDM_FRAME *frames, uint32_t count, uint32_t *answers, uint16_t *status,
                   BDM_STOP *stop = nullptr);
// bdm_wait_stopped, then, once it returned 0, bdm_batch of the frames: good and stop receive
// what bdm_batch gives (good 0 when the wait ran out: no frame is sent then). On a USB cable the
// batch's first transfer goes behind the wait in the same transfer and runs as soon as
// FREEZE comes: a driver's result is read in the round trip of the wait.
int16_t bdm_wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const BDM_FRAME *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good, BDM_STOP *stop);
// Whether the frames of a batch go out before their answers are checked (a USB cable).
bool bdm_batch_ran_ahead();
// NOP frames until the target answers command complete (at most limit of them, ending early at
// an answer of class 2 or above); returns the last response.
uint32_t bdm_resync(uint16_t limit);
// The USB debug cables that KAVLO_LPTn=ftdi would take, one line each (lpt_link_cables).
int bdm_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
               uint32_t error_size);
// A note for the line that a lost USB cable puts on stderr (kavlo: that the flash is
// incomplete); the line says what was interrupted.
void bdm_set_loss_note(const char *note);
