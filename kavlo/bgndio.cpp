// Parallel-port background debug interface of the CPU32.
//
// The cable puts the target's debug port on the printer port's lines:
//   control bit 0 (strobe)    BKPT/DSCLK, 1 asserts it
//   control bit 1 (auto feed) reset, 1 asserts it; read back it shows the reset line
//   control bit 2 (init)      DSI, the bit sent to the target
//   control bit 3 (select in) step line, 1 inactive; only the end of bdm_step writes 0
//   status bit 3 (error)      FREEZE, 1 in background mode
//   status bit 5 (paper end)  DSO inverted: the target sent 1 when it reads 0
//   status bit 6 (ack)        target power
//   status bit 7 (busy)       cable present
//   data register             0x01 before and 0xFE after the second reset pulse
//
// A frame is 17 bits, most significant first: the host sends a control bit 0 and the 16 bits
// of a word while the target sends its status bit and 16 data bits. The answer of a frame is
// the interface response: class in the high word, data in the low word.
//
// While no port has been found (BDM_PORT is 0) the operations touch no port: those with a
// response return class 2 with the index of the port last asked for, bdm_getstat returns
// "no cable, no power" (0x0C), and the reset pulses do nothing.
//
// A port chosen as a USB cable (lpt_link.h) is driven at the level of these operations
// instead of its registers: the cable clocks whole frames, and its line check is the read of
// the lines within each frame (a frame with a line fault gives the same class 3 response).
// A cable that is lost (unplugged, or no longer answering) puts its line on stderr once and
// then counts as no port (BDM_PORT 0).
#include "bgndio.h"

#include "lpt.h"
#include "lpt_link.h"
#include "program_name.h"

static uint16_t BDM_PORT = 0;   // I/O base (or handle) of the port; 0: no port known
static uint16_t BDM_SPEED = 0;  // every clock phase lasts BDM_SPEED + 1 delay units
static uint16_t BDM_INDEX = 0;  // port index of the last bdm_init, for the class 2 answers
static bool BDM_LINK = false;   // the port is a USB cable
static const char *BDM_LOSS_NOTE = "";
static bool BDM_USB_ERROR = false;  // the last exchange on the cable ended at a USB error

// The driver's own constants; the board in sim/ keeps its pin map and commands apart on purpose.

// Control register values.
static const uint8_t CTRL_IDLE = 0x08;      // all released, step line inactive
static const uint8_t CTRL_CLOCK = 0x01;     // BKPT/DSCLK asserted
static const uint8_t CTRL_RESET = 0x0A;     // reset asserted
static const uint8_t CTRL_DSI = 0x04;       // data bit to the target
static const uint8_t CTRL_STEP_OFF = 0x08;  // step line inactive

// Status register bits.
static const uint8_t STAT_FREEZE = 0x08;
static const uint8_t STAT_DSO_N = 0x20;
static const uint8_t STAT_POWER = 0x40;
static const uint8_t STAT_CABLE = 0x80;

static const uint16_t CMD_NOP = 0x0000;
static const uint16_t CMD_GO = 0x0C00;

// Busy-waits count delay units; a count of 0 waits 65536 units.
static void delay(uint16_t count) {
    lpt_wait(BDM_PORT, count == 0 ? 65536u : count);
}

static uint32_t no_port() {
    return BDM_CLASS_PORT | BDM_INDEX;
}

uint32_t bdm_init(uint16_t PORT, uint16_t SPEED) {
    BDM_SPEED = SPEED;
    BDM_INDEX = PORT;
    uint16_t base = lpt_base((PORT & 1) + 1);
    if (base == 0) return BDM_CLASS_PORT | PORT;
    BDM_PORT = base;
    BDM_LINK = lpt_is_link(base);
    if (BDM_LINK) {
        lpt_link_break(BDM_PORT, false);
        return BDM_CLASS_DATA;
    }
    lpt_write_control(BDM_PORT, CTRL_IDLE);
    return BDM_CLASS_DATA;
}

// ---- the USB cable ----

static const uint16_t BDM_LINK_CHUNK = 2048;  // frames per transfer on the cable
static const uint32_t BDM_RESET_US = 16384;   // 65535 delay units
static const uint64_t BDM_STOP_US = 82000;    // as long as the parallel port's FREEZE polls

// The line status flags of the lines a cable read.
static uint16_t link_flags(uint8_t lines) {
    uint16_t flags = 0;
    if (lines & LPT_LINK_NOPLUG) flags |= BDM_STAT_NOCABLE;
    if (!(lines & LPT_LINK_POWER)) return flags | BDM_STAT_NOPOWER;
    if (!(lines & LPT_LINK_FREEZE)) flags |= BDM_STAT_RUNNING;
    if (lines & LPT_LINK_RESET) flags |= BDM_STAT_RESET;
    return flags;
}

// What a run of frames was part of, for the line of a lost cable: its first memory or
// register command word names the operation.
static const char *activity_of(const uint16_t *words, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint16_t word = words[i];
        uint8_t size = word & 0xFF;
        bool memory = size == 0x00 || size == 0x40 || size == 0x80;
        switch (word & 0xFF00) {
            case 0x1800:
            case 0x1C00:
                if (memory) return "a write to the target's memory";
                break;
            case 0x1900:
            case 0x1D00:
                if (memory) return "a read of the target's memory";
                break;
            default:
                break;
        }
        if (word == CMD_GO) return "the start of the target's code";
        if ((word & 0xFAF0) == 0x2080) return "a register access";  // WDREG, RDREG, WSREG, RSREG
    }
    return "a frame to the target";
}

// After a failed cable operation: a lost cable says so once and is no port from then on.
static bool link_lost(const char *interrupted) {
    if (!lpt_link_lost(BDM_PORT)) return false;
    lpt_link_lost_report(BDM_PORT, interrupted, BDM_LOSS_NOTE);
    BDM_PORT = 0;
    BDM_LINK = false;
    return true;
}

// The line check of every frame the cable exchanged: its lines as flags, and a frame with a
// line fault answers class 3 with them.
static void link_line_checks(const uint8_t *lines, uint32_t count, uint32_t *answers,
                             uint16_t *status) {
    for (uint32_t i = 0; i < count; i++) {
        status[i] = link_flags(lines[i]);
        if (status[i] != 0) answers[i] = BDM_CLASS_LINES | status[i];
    }
}

// Exchanges up to count frames on the cable; answers and status as bdm_batch gives them.
// Returns the frames exchanged; the rest (after a USB error) answer class 2 when the cable is
// lost, else class 3 "no cable": their words may or may not have reached the target.
static uint32_t link_exchange(const uint16_t *words, uint32_t count, bool step_last,
                              uint32_t *answers, uint16_t *status) {
    uint8_t lines[BDM_LINK_CHUNK];
    uint32_t done = lpt_link_frames(BDM_PORT, words, count, step_last, answers, lines);
    link_line_checks(lines, done, answers, status);
    BDM_USB_ERROR = done < count;
    if (done < count) {
        bool lost = link_lost(activity_of(words, count));
        for (uint32_t i = done; i < count; i++) {
            status[i] = BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
            answers[i] = lost ? no_port() : BDM_CLASS_LINES | BDM_STAT_NOCABLE;
        }
    }
    return done;
}

static uint32_t link_frame(uint16_t word, bool step) {
    uint32_t answer = 0;
    uint16_t status = 0;
    link_exchange(&word, 1, step, &answer, &status);
    return answer;
}

static uint16_t link_getstat() {
    uint8_t lines = 0;
    if (lpt_link_lines(BDM_PORT, &lines)) return link_flags(lines);
    link_lost("a line check");
    return BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
}

static uint32_t link_stop() {
    uint8_t lines = 0;
    if (!lpt_link_lines(BDM_PORT, &lines)) {
        if (link_lost("the stop of the target")) return no_port();
        return BDM_CLASS_NOFREEZE;
    }
    if (!(lines & LPT_LINK_FREEZE)) {
        lpt_link_break(BDM_PORT, true);  // breakpoint request
        uint64_t start = bdm_clock_us();
        do {
            if (!lpt_link_lines(BDM_PORT, &lines)) {
                if (link_lost("the stop of the target")) return no_port();
                lines = 0;
            }
            if (!(lines & LPT_LINK_FREEZE) && bdm_clock_us() - start > BDM_STOP_US) {
                lpt_link_break(BDM_PORT, false);
                return BDM_CLASS_NOFREEZE;
            }
        } while (!(lines & LPT_LINK_FREEZE));
    }
    // The breakpoint request left DSCLK low: the frame's first edge continues it.
    return link_frame(CMD_NOP, false);
}

static uint32_t link_clk(uint16_t COUNT) {
    uint32_t shift = 0;
    uint8_t lines = 0;
    if (!lpt_link_clock_bits(BDM_PORT, COUNT, &shift, &lines)) {
        if (link_lost("raw clocking")) return no_port();
        return BDM_CLASS_LINES | BDM_STAT_NOCABLE;
    }
    uint16_t flags = link_flags(lines);
    return flags != 0 ? BDM_CLASS_LINES | flags : shift;
}

// DSCLK stays low after the reset, through the stop, into the first frame.
static void link_reset() {
    if (!lpt_link_reset(BDM_PORT, BDM_RESET_US)) link_lost("a reset of the target");
}

static uint32_t LINK_SLICES = 0;            // slices of the wait in progress
static void (*LINK_EACH_POLL)() = nullptr;  // its caller's call for each

static void link_slice() {
    LINK_SLICES++;
    if (LINK_EACH_POLL) LINK_EACH_POLL();
}

static const uint32_t BDM_AFTER_WAIT = 160;  // frames at most behind a wait on the cable

// The wait in one transfer, with the frames of words (at most BDM_AFTER_WAIT) behind it: they
// run once the target has stopped. *sent: whether they did (answers and status then as
// bdm_batch gives them).
static int16_t link_wait_stopped(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                                 const uint16_t *words, uint32_t count, uint32_t *answers,
                                 uint16_t *status, bool *sent) {
    LINK_SLICES = 0;
    LINK_EACH_POLL = each_poll;
    uint8_t lines = 0;
    uint8_t frame_lines[BDM_AFTER_WAIT];
    int came = lpt_link_wait_freeze(BDM_PORT, limit_us, link_slice, &lines, words, count, answers,
                                    frame_lines);
    if (polls) *polls = LINK_SLICES;
    *sent = came > 0;
    if (came > 0) {
        link_line_checks(frame_lines, count, answers, status);
        BDM_USB_ERROR = false;
        return 0;
    }
    // A USB error: the next frame tells what became of the cable and the target. Else the
    // lines say whether the target still runs.
    if (came < 0) {
        link_lost("the wait for the target");
        return 0;
    }
    return link_flags(lines) & BDM_STAT_RUNNING ? 2 : 0;
}

// ---- the parallel port ----

uint16_t bdm_getstat() {
    if (BDM_PORT == 0) return BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
    if (BDM_LINK) return link_getstat();
    uint16_t flags = 0;
    uint8_t status = lpt_read_status(BDM_PORT);
    if (!(status & STAT_CABLE)) flags |= BDM_STAT_NOCABLE;
    if (!(status & STAT_POWER)) return flags | BDM_STAT_NOPOWER;
    if (!(status & STAT_FREEZE)) flags |= BDM_STAT_RUNNING;
    if (lpt_read_control(BDM_PORT) & 0x02) flags |= BDM_STAT_RESET;
    return flags;
}

// One bit time: sample DSO, shift it in, send the bit that leaves bit 23 with a clock pulse.
// Returns the control value of the released clock (0x08 or 0x0C); the caller writes it.
static uint8_t bit_time(uint32_t *shift) {
    uint32_t received = (lpt_read_status(BDM_PORT) & STAT_DSO_N) ? 0 : 1;
    uint32_t sent = (*shift >> 23) & 1;
    *shift = ((*shift << 1) | received) & 0xFFFFFF;
    uint8_t clock = CTRL_IDLE | CTRL_CLOCK | (sent ? CTRL_DSI : 0);
    lpt_write_control(BDM_PORT, clock);
    delay(BDM_SPEED + 1);
    return clock & ~CTRL_CLOCK;
}

// Exchanges one frame after the line check, whose flags go to *status. With step set, the
// 17th bit time releases the clock and activates the step line in one write and returns at
// once.
static uint32_t exchange(uint16_t CMD, bool step, uint16_t *status) {
    *status = BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
    if (BDM_PORT == 0) return no_port();
    if (BDM_LINK) {
        uint32_t answer = 0;
        link_exchange(&CMD, 1, step, &answer, status);
        return answer;
    }
    uint16_t flags = bdm_getstat();
    *status = flags;
    if (flags != 0) return BDM_CLASS_LINES | flags;

    uint32_t shift = (uint32_t)CMD << 7;  // control bit 0 in bit 23, CMD in bits 22-7
    for (int16_t bit = 0; bit < 17; bit++) {
        uint8_t released = bit_time(&shift);
        if (step && bit == 16) {
            lpt_write_control(BDM_PORT, released & ~CTRL_STEP_OFF);
            break;
        }
        lpt_write_control(BDM_PORT, released);
        delay(BDM_SPEED + 1);
        lpt_write_control(BDM_PORT, released);
    }
    return shift;  // status bit in bit 16, data in bits 15-0
}

uint32_t bdm_clock(uint16_t CMD) {
    uint16_t status;
    return exchange(CMD, false, &status);
}

uint32_t bdm_step() {
    uint16_t status;
    return exchange(CMD_GO, true, &status);
}

uint32_t bdm_clk(uint16_t COUNT) {
    if (BDM_PORT == 0) return no_port();
    if (BDM_LINK) return link_clk(COUNT);
    uint16_t flags = bdm_getstat();
    if (flags != 0) return BDM_CLASS_LINES | flags;

    uint32_t shift = 0;
    for (uint16_t bit = 0; bit < COUNT; bit++) {
        lpt_write_control(BDM_PORT, bit_time(&shift));
        delay(BDM_SPEED + 1);
    }
    return shift;
}

uint32_t bdm_stop() {
    if (BDM_PORT == 0) return no_port();
    if (BDM_LINK) return link_stop();
    if (!(lpt_read_status(BDM_PORT) & STAT_FREEZE)) {
        lpt_write_control(BDM_PORT, CTRL_IDLE | CTRL_CLOCK);  // breakpoint request
        uint16_t polls = 0;
        while (!(lpt_read_status(BDM_PORT) & STAT_FREEZE)) {
            delay(1);
            if (++polls == 65535) {
                lpt_write_control(BDM_PORT, CTRL_IDLE);
                return BDM_CLASS_NOFREEZE;
            }
        }
    }
    // From the breakpoint request the clock line is still asserted: the frame's first clock
    // phase continues it.
    return bdm_clock(CMD_NOP);
}

void bdm_reset() {
    if (BDM_PORT == 0) return;
    if (BDM_LINK) return link_reset();
    lpt_write_control(BDM_PORT, CTRL_RESET);
    delay(65535);
    lpt_write_control(BDM_PORT, CTRL_IDLE);
}

// The data register's pulse has no line on the USB cable: there it is the plain reset pulse.
void bdm_reset1() {
    if (BDM_PORT == 0) return;
    if (BDM_LINK) return link_reset();
    lpt_write_data(BDM_PORT, 0x01);
    lpt_write_control(BDM_PORT, CTRL_RESET);
    delay(65535);
    lpt_write_control(BDM_PORT, CTRL_IDLE);
    lpt_write_data(BDM_PORT, 0xFE);
}

uint64_t bdm_clock_us() {
    return lpt_clock_us(BDM_PORT);
}

static const uint32_t POLLS_PER_CLOCK_READ = 64;

int16_t bdm_wait_stopped(uint64_t limit_us, void (*each_poll)(), uint32_t *polls) {
    bool sent = false;
    if (BDM_LINK)
        return link_wait_stopped(limit_us, each_poll, polls, nullptr, 0, nullptr, nullptr, &sent);
    uint64_t start = bdm_clock_us();
    uint32_t running = 0;
    int16_t result = 0;
    while (bdm_getstat() & BDM_STAT_RUNNING) {
        running++;
        if (each_poll) each_poll();
        if (running % POLLS_PER_CLOCK_READ == 0 && bdm_clock_us() - start > limit_us) {
            result = 2;
            break;
        }
    }
    if (polls) *polls = running;
    return result;
}

void bdm_on_signal_exit(bool (*report)(int sig), void (*cleanup)()) {
    lpt_on_signal_exit(report, cleanup);
}

const char *bdm_port_description(uint16_t PORT) {
    return lpt_describe((PORT & 1) + 1);
}

const char *bdm_program_name() {
    return host::program_name();
}

// ---- batches ----

static bool as_expected(const BDM_FRAME &frame, uint32_t answer) {
    if (answer >= BDM_CLASS_PORT) return false;  // no port, or a line fault
    switch (frame.expect) {
        case BDM_EXPECT_DATA:
            return answer < BDM_CLASS_TARGET && (answer & frame.mask) == frame.value;
        case BDM_EXPECT_NOT_READY:
            return answer == BDM_NOT_READY;
        case BDM_EXPECT_COMPLETE:
            return answer == BDM_CMD_COMPLETE;
        default:
            return true;
    }
}

// The frames that go out together from the start (up to the first frame to be checked
// first, at most limit): their words, and how many.
static uint32_t first_transfer(const BDM_FRAME *frames, uint32_t count, uint32_t limit,
                               uint16_t *words) {
    uint32_t n = 0;
    while (n < count && n < limit) {
        words[n] = frames[n].cmd;
        if (frames[n++].check) break;
    }
    return n;
}

// The first of count frames whose answer is not as expected; count: none.
static uint32_t first_unexpected(const BDM_FRAME *frames, uint32_t count, const uint32_t *answers) {
    for (uint32_t i = 0; i < count; i++)
        if (!as_expected(frames[i], answers[i])) return i;
    return count;
}

uint32_t bdm_batch(const BDM_FRAME *frames, uint32_t count, uint32_t *answers, uint16_t *status) {
    if (!BDM_LINK) {
        for (uint32_t i = 0; i < count; i++) {
            answers[i] = exchange(frames[i].cmd, false, &status[i]);
            if (!as_expected(frames[i], answers[i])) return i;
        }
        return count;
    }
    uint16_t words[BDM_LINK_CHUNK];
    for (uint32_t start = 0, n = 0; start < count; start += n) {
        // A transfer ends at BDM_LINK_CHUNK frames and after a frame to be checked first.
        n = first_transfer(frames + start, count - start, BDM_LINK_CHUNK, words);
        if (BDM_PORT == 0) {
            answers[start] = no_port();
            status[start] = BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
            return start;
        }
        link_exchange(words, n, false, answers + start, status + start);
        uint32_t bad = first_unexpected(frames + start, n, answers + start);
        if (bad < n) return start + bad;
    }
    return count;
}

int16_t bdm_wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const BDM_FRAME *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good) {
    *good = 0;
    if (BDM_LINK) {
        uint16_t words[BDM_AFTER_WAIT];
        uint32_t n = first_transfer(frames, count, BDM_AFTER_WAIT, words);
        bool sent = false;
        int16_t result =
            link_wait_stopped(limit_us, each_poll, polls, words, n, answers, status, &sent);
        if (result != 0) return result;
        if (sent) {
            *good = first_unexpected(frames, n, answers);
            if (*good == n && n < count)
                *good += bdm_batch(frames + n, count - n, answers + n, status + n);
            return 0;
        }
    } else {
        int16_t result = bdm_wait_stopped(limit_us, each_poll, polls);
        if (result != 0) return result;
    }
    *good = bdm_batch(frames, count, answers, status);
    return 0;
}

bool bdm_batch_ran_ahead() {
    return BDM_LINK;
}

bool bdm_batch_usb_error() {
    return BDM_USB_ERROR;
}

uint32_t bdm_resync(uint16_t limit) {
    uint32_t response = BDM_NOT_READY;
    for (uint16_t i = 0; i < limit && response != BDM_CMD_COMPLETE; i++) {
        response = bdm_clock(CMD_NOP);
        if (response >= BDM_CLASS_PORT) break;
    }
    return response;
}

void bdm_set_loss_note(const char *note) {
    BDM_LOSS_NOTE = note ? note : "";
}

int bdm_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
               uint32_t error_size) {
    return lpt_link_cables(line, ctx, error, error_size);
}
