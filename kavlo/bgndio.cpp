// Background debug interface of the CPU32: the specified operations, forwarded to the cable
// that bdm_init chose (lpt_cable.h: the parallel-port cable bit-banged over the port's
// registers, or the USB debug cable's MPSSE engine). The cable knows the lines and the
// frames; this module keeps what the interface answers while there is no cable.
//
// A frame is 17 bits, most significant first: the host sends a control bit 0 and the 16 bits
// of a word while the target sends its status bit and 16 data bits. The answer of a frame is
// the interface response: class in the high word, data in the low word.
//
// While no port has been found (no cable) the operations touch nothing: those with a
// response return class 2 with the index of the port last asked for, bdm_getstat returns
// "no cable, no power" (0x0C), and the reset pulses do nothing. A cable that is lost
// (unplugged, or no longer answering) has put its line on stderr once and then counts as no
// port.
#include "bgndio.h"

#include "lpt.h"
#include "lpt_cable.h"
#include "lpt_link.h"
#include "program_name.h"

static_assert(BDM_CLASS_PORT == LPT_CLASS_PORT && BDM_CLASS_LINES == LPT_CLASS_LINES &&
                  BDM_CLASS_NOFREEZE == LPT_CLASS_NOFREEZE && BDM_NOT_READY == LPT_NOT_READY &&
                  BDM_CMD_COMPLETE == LPT_CMD_COMPLETE,
              "the cable's responses are the interface's");
static_assert(BDM_STAT_RUNNING == LPT_STAT_RUNNING && BDM_STAT_RESET == LPT_STAT_RESET &&
                  BDM_STAT_NOCABLE == LPT_STAT_NOCABLE && BDM_STAT_NOPOWER == LPT_STAT_NOPOWER,
              "the cable's line status flags are the interface's");

static uint16_t BDM_LPT = 0;    // LPTn whose cable bdm_init found (1 or 2); 0: no port known
static uint16_t BDM_INDEX = 0;  // port index of the last bdm_init, for the class 2 answers
static const char *BDM_LOSS_NOTE = "";

static const uint16_t CMD_GO = 0x0C00;
static const uint32_t BDM_BATCH_MAX = 2048;  // frames of a batch handed to the cable at once

static uint32_t no_port() {
    return BDM_CLASS_PORT | BDM_INDEX;
}

// The cable, or nullptr when there is none (or it was lost: no port from then on). Looked up
// at every operation: the port layer may have released it meanwhile.
static host::Cable *cable() {
    host::Cable *c = BDM_LPT ? lpt_cable(BDM_LPT) : nullptr;
    if (c && c->lost()) {
        BDM_LPT = 0;
        return nullptr;
    }
    return c;
}

// A cable's class 2 (lost in the middle of the operation) carries the port index.
static uint32_t answer_of(uint32_t response) {
    return (response & 0xFFFF0000) == BDM_CLASS_PORT ? no_port() : response;
}

// A port that is not found leaves the one found before in use.
uint32_t bdm_init(uint16_t PORT, uint16_t SPEED) {
    BDM_INDEX = PORT;
    uint16_t lpt = (PORT & 1) + 1;
    if (lpt_base(lpt) == 0) return BDM_CLASS_PORT | PORT;
    BDM_LPT = lpt;
    host::Cable *c = lpt_cable(lpt);
    c->set_loss_note(BDM_LOSS_NOTE);
    c->start(SPEED);
    return BDM_CLASS_DATA;
}

uint16_t bdm_getstat() {
    host::Cable *c = cable();
    return c ? c->line_status() : BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
}

uint32_t bdm_clock(uint16_t CMD) {
    host::Cable *c = cable();
    return c ? answer_of(c->frame(CMD, false)) : no_port();
}

uint32_t bdm_step() {
    host::Cable *c = cable();
    return c ? answer_of(c->frame(CMD_GO, true)) : no_port();
}

uint32_t bdm_clk(uint16_t COUNT) {
    host::Cable *c = cable();
    return c ? answer_of(c->clock_bits(COUNT)) : no_port();
}

uint32_t bdm_stop() {
    host::Cable *c = cable();
    return c ? answer_of(c->stop()) : no_port();
}

void bdm_reset() {
    if (host::Cable *c = cable()) c->reset(false);
}

void bdm_reset1() {
    if (host::Cable *c = cable()) c->reset(true);
}

uint64_t bdm_clock_us() {
    host::Cable *c = cable();
    return c ? c->clock_us() : lpt_clock_us(0);
}

int16_t bdm_wait_stopped(uint64_t limit_us, void (*each_poll)(), uint32_t *polls) {
    uint32_t good = 0;
    return bdm_wait_then_batch(limit_us, each_poll, polls, nullptr, 0, nullptr, nullptr, &good,
                               nullptr);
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

static_assert(BDM_AT_ANSWER == LPT_AT_ANSWER && BDM_RESYNCED == LPT_RESYNCED &&
                  BDM_LINE_FAULT == LPT_LINE_FAULT && BDM_RESYNC_LIMIT == LPT_RESYNC_LIMIT,
              "the cable's stops are the interface's");

// The batch as the cable takes it, and its class 2 answers with the port index.
static uint32_t to_cable(const BDM_FRAME *frames, uint32_t count, LptFrame *out) {
    for (uint32_t i = 0; i < count; i++)
        out[i] = {frames[i].cmd, frames[i].expect, frames[i].check, frames[i].mask,
                  frames[i].value};
    return count;
}

static void from_cable(uint32_t *answers, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) answers[i] = answer_of(answers[i]);
}

// The answers up to and including frame good (when there is one) are valid.
static uint32_t valid(uint32_t good, uint32_t count) {
    return good < count ? good + 1 : count;
}

static void tell_stop(const LptStop &where, BDM_STOP *stop) {
    if (stop) *stop = {where.where, where.transfer_failed, answer_of(where.resync)};
}

uint32_t bdm_batch(const BDM_FRAME *frames, uint32_t count, uint32_t *answers, uint16_t *status,
                   BDM_STOP *stop) {
    LptFrame cable_frames[BDM_BATCH_MAX];
    for (uint32_t start = 0; start < count;) {
        host::Cable *c = cable();
        if (!c) {
            answers[start] = no_port();
            status[start] = BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
            tell_stop({LPT_AT_ANSWER, false, 0}, stop);
            return start;
        }
        uint32_t n =
            to_cable(frames + start, count - start < BDM_BATCH_MAX ? count - start : BDM_BATCH_MAX,
                     cable_frames);
        LptStop where{};
        uint32_t good = c->batch(cable_frames, n, answers + start, status + start, &where);
        from_cable(answers + start, valid(good, n));
        if (good < n) {
            tell_stop(where, stop);
            return start + good;
        }
        start += n;
    }
    return count;
}

int16_t bdm_wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const BDM_FRAME *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good, BDM_STOP *stop) {
    *good = 0;
    host::Cable *c = cable();
    if (!c) {
        // As the lines of no port read: not running.
        if (polls) *polls = 0;
        if (count > 0) *good = bdm_batch(frames, count, answers, status, stop);
        return 0;
    }
    LptFrame cable_frames[BDM_BATCH_MAX];
    uint32_t n = to_cable(frames, count < BDM_BATCH_MAX ? count : BDM_BATCH_MAX, cable_frames);
    LptStop where{};
    int16_t result = c->wait_then_batch(limit_us, each_poll, polls, cable_frames, n, answers,
                                        status, good, &where);
    if (result != 0) return result;
    from_cable(answers, valid(*good, n));
    if (*good < n)
        tell_stop(where, stop);
    else if (n < count)
        *good += bdm_batch(frames + n, count - n, answers + n, status + n, stop);
    return 0;
}

bool bdm_batch_ran_ahead() {
    host::Cable *c = cable();
    return c && c->runs_ahead();
}

uint32_t bdm_resync(uint16_t limit) {
    host::Cable *c = cable();
    return c ? answer_of(c->resync(limit)) : no_port();
}

void bdm_set_loss_note(const char *note) {
    BDM_LOSS_NOTE = note ? note : "";
    if (host::Cable *c = cable()) c->set_loss_note(BDM_LOSS_NOTE);
}

int bdm_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
               uint32_t error_size) {
    return lpt_link_cables(line, ctx, error, error_size);
}
