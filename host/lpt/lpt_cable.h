// The debug cable below bgndio: the interface driver's operations, each with the results and
// response classes of bgndio's functions (bgndio.h), so that bgndio forwards to the cable
// that bdm_init chose and knows no cable of its own. One driver per kind of cable:
//   lpt_cable_parallel.cpp  the parallel-port cable, bit-banged over the register ports of
//                           lpt.h (ppdev, io, sim): the specified bit loop, 70 accesses a frame
//   lpt_ftdi.cpp            the USB debug cable's MPSSE engine (host/ftdi)
// and one row per backend in lpt.cpp's table. A third cable (a JTAG-style probe, a single-board
// computer's GPIO lines) is one more driver file implementing Cable and one more row.
//
// Frames are queued as a batch, each with the answer it must have, and exchanged by one call
// (the flush): the answers are valid after it, and it stops at the first answer that is not
// what it had to be. It then tells where the target is (LptStop): a cable that exchanges
// frame by frame (the parallel port) sent nothing after that frame, and the caller goes on
// from its answer; one that sends a batch's frames together (the USB cable) has resynchronised
// the target itself, so that the caller sends that frame's command again, or it met a line
// fault and sends nothing more. Every frame's answer includes its line check: a frame with
// FREEZE, power or the cable missing answers class 3 with the flags.
#pragma once
#include <cstdint>

// Interface responses (bgndio.h has the same values under its own names).
constexpr uint32_t LPT_CLASS_DATA = 0x00000000;
constexpr uint32_t LPT_CLASS_TARGET = 0x00010000;    // status bit set
constexpr uint32_t LPT_CLASS_PORT = 0x00020000;      // no port (the cable is lost)
constexpr uint32_t LPT_CLASS_LINES = 0x00030000;     // line check failed, nothing clocked
constexpr uint32_t LPT_CLASS_NOFREEZE = 0x00040000;  // no background mode
constexpr uint32_t LPT_NOT_READY = 0x00010000;
constexpr uint32_t LPT_CMD_COMPLETE = 0x0000FFFF;

// The BDM NOP command word: a frame that only clocks the target's answer out.
constexpr uint16_t LPT_CMD_NOP = 0x0000;

// Line status flags (bdm_getstat's).
constexpr uint16_t LPT_STAT_RUNNING = 0x01;
constexpr uint16_t LPT_STAT_RESET = 0x02;
constexpr uint16_t LPT_STAT_NOCABLE = 0x04;
constexpr uint16_t LPT_STAT_NOPOWER = 0x08;

// A frame of a batch and the answer it must have (bgndio's BDM_FRAME).
struct LptFrame {
    uint16_t cmd;
    uint8_t expect;  // 0 anything (the lines in order), 1 data (data & mask == value),
                     // 2 "not ready", 3 "command complete"
    uint8_t check;   // 1: no later frame goes out before this one's answer is checked
    uint16_t mask, value;
};

// Where the target is when a batch stopped at frame good, the first whose answer was not what
// it had to be.
enum LptWhere : uint8_t {
    // It has taken the frames up to and including frame good and none after: the exchange goes
    // on from that frame's answer, frame by frame. A cable that exchanges frame by frame, and
    // any cable that is lost (its frames reach nothing).
    LPT_AT_ANSWER = 0,
    // Later frames of the batch reached it too. The cable has then sent NOP frames, at most
    // LPT_RESYNC_LIMIT, until it answered command complete (resync has the last NOP's answer):
    // the frames before frame good stand, and the command of frame good is to be sent again
    // from its command word.
    LPT_RESYNCED = 1,
    // Later frames may have reached it, and frame good's line check failed (FREEZE, power, the
    // cable): no frame more goes to a target that may be running; answers[good] ends the work.
    LPT_LINE_FAULT = 2,
};

// NOP frames at most that a resynchronisation sends.
constexpr uint16_t LPT_RESYNC_LIMIT = 1000;

struct LptStop {
    uint8_t where;         // LptWhere
    bool transfer_failed;  // LPT_RESYNCED: frame good's transfer failed (a USB error that
                           // the cable recovered from): answers from it on are the cable's
    uint32_t resync;       // LPT_RESYNCED: the last NOP's answer (LPT_CMD_COMPLETE: in step)
};

// For the benchmarks: transfers, round trips and bytes of a USB cable so far (the model counts
// them; a real cable and the parallel port report zeros).
struct LptLinkCounts {
    uint64_t transfers, round_trips, bytes_out, bytes_in;
};

// Whether answer is what frame had to have.
bool lpt_as_expected(const LptFrame &frame, uint32_t answer);

namespace host {

class Cable {
public:
    virtual ~Cable() = default;

    // Takes the cable over for a run: every clock phase lasts speed + 1 delay units on the
    // parallel port (the USB cable has its own rate); the lines idle.
    virtual void start(uint16_t speed) = 0;
    // The line status flags now.
    virtual uint16_t line_status() = 0;
    // One frame after its line check; with step the closing edge also activates the step line.
    virtual uint32_t frame(uint16_t word, bool step) = 0;
    // The batch of count frames (the flush): answers[i] and status[i] (the line status flags
    // at frame i) for every frame up to and including the first that was not as expected.
    // Returns the number of frames before that one: count when all were as expected; else
    // *stop says where the target is then (a cable that runs ahead takes it from stopped_at).
    virtual uint32_t batch(const LptFrame *frames, uint32_t count, uint32_t *answers,
                           uint16_t *status, LptStop *stop) = 0;
    // Whether the frames of a batch go out before their answers are checked.
    virtual bool runs_ahead() const = 0;
    // count raw bit times (DSI 0), DSO shifted in before each clock (24 bits kept); the line
    // check before them.
    virtual uint32_t clock_bits(uint16_t count) = 0;
    // The breakpoint request and the bounded wait for FREEZE, then a NOP frame (bdm_stop).
    virtual uint32_t stop() = 0;
    // A reset pulse; data_pulse: the one with the data register's pulse around it (bdm_reset1).
    virtual void reset(bool data_pulse) = 0;
    // Waits until the target has stopped, at most limit_us on clock_us(); each_poll for every
    // poll that finds it running (a USB cable: every read slice of its one wait); polls
    // receives their number. Then, when it stopped, the batch (good and stop: what batch
    // gives; good 0 and no frame when it did not stop). Returns 0 when it stopped, 2 when the
    // time ran out.
    virtual int16_t wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                                    const LptFrame *frames, uint32_t count, uint32_t *answers,
                                    uint16_t *status, uint32_t *good, LptStop *stop) = 0;
    // Microseconds on the cable's clock (the board's time for the simulated board).
    virtual uint64_t clock_us() = 0;
    // Gone for good (unplugged, or no longer answering): its line is on stderr, every
    // operation since answers class 2.
    virtual bool lost() const { return false; }
    // A note for the line of a lost cable (kavlo: that the flash is incomplete).
    virtual void set_loss_note(const char *) {}
    virtual LptLinkCounts transfer_counts() const { return {0, 0, 0, 0}; }

    // NOP frames until the target answers command complete, at most limit of them, or until
    // one answers class 2 or above (a line fault, a lost cable); returns the last answer.
    uint32_t resync(uint16_t limit);

protected:
    // Where the target is after a batch stopped at a frame with this answer (transfer_failed:
    // that frame's transfer failed): for a cable that runs ahead and is not lost, a line fault
    // ends the work where the answer is the target's, else the target is resynchronised.
    LptStop stopped_at(uint32_t answer, bool transfer_failed);
};

}  // namespace host

// The cable of LPTn (1 or 2) as KAVLO_LPTn chose it at lpt_base, or nullptr when there is
// none.
host::Cable *lpt_cable(uint16_t lpt);
