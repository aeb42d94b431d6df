// CPU32 background debug commands, each built from single frames of bgndio.
//
// A memory command is: the command word (its answer belongs to the frame before), the first
// operand (the target acknowledges the command word with "not ready"; anything else ends the
// command), the further operands, then NOP polls until the target is no longer "not ready".
// The target answers one frame late, so the result of the last operand comes with the poll.
//
// Choices of this module:
// - The completion poll sends at most BCM_POLL_LIMIT NOP frames; a target still "not ready"
//   then gives the not-ready response 0x00010000.
// - BCM_RdReg and BCM_WrReg with a name that is not in regnames send no frame and return
//   BCM_UNKNOWN_REG, the target's own "illegal command" answer.
// - A first operand answered with 0x00000000 ends the command with 0x00010000 rather than 0:
//   only a dead DSO line gives that answer, and 0 would report a command never carried out
//   (and a read with nothing stored) as success.
//
// Runs of commands whose words do not depend on earlier answers (a READ then its DUMPs, a
// WRITE then its FILLs, register set-up) go to bgndio as batches, each frame with the answer
// it must have: see "batches" below. A GO, the polls for FREEZE and anything whose next word
// depends on an answer go alone. The frames are the same either way.
#include "bgndcom.h"

#include "bgndio.h"

static const uint16_t BCM_POLL_LIMIT = 1000;
static const uint32_t BCM_UNKNOWN_REG = 0x0001FFFF;

static const uint16_t CMD_NOP = 0x0000;
static const uint16_t CMD_GO = 0x0C00;
static const uint16_t CMD_DUMP_LONG = 0x1D80;

// Whether writes complete within a frame, per 2 KiB of memory: the region of the last block
// whose first chained command was taken at once (a target slower than one frame per write
// ignores a chained command word, and on a USB cable the data words sent after it could then
// reach it as commands). The probe is made once per region and again after each start.
static const uint32_t BCM_PROBE_REGION = 0x800;
static uint32_t fast_region = 0xFFFFFFFF;

const REGNAME regnames[] = {
    {"PC ", 0x2480}, {"USP", 0x248C}, {"SSP", 0x248D}, {"VBR", 0x248A}, {"SR ", 0x248B},
    {"SFC", 0x248E}, {"DFC", 0x248F}, {"D0 ", 0x2080}, {"D1 ", 0x2081}, {"D2 ", 0x2082},
    {"D3 ", 0x2083}, {"D4 ", 0x2084}, {"D5 ", 0x2085}, {"D6 ", 0x2086}, {"D7 ", 0x2087},
    {"A0 ", 0x2088}, {"A1 ", 0x2089}, {"A2 ", 0x208A}, {"A3 ", 0x208B}, {"A4 ", 0x208C},
    {"A5 ", 0x208D}, {"A6 ", 0x208E}, {"A7 ", 0x208F}, {"", 0},
};

static char upper(char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

uint16_t replacereg(const char *which) {
    if (which == nullptr) return 0;
    for (const REGNAME *row = regnames; row->bdm_replace != 0; row++) {
        const char *a = row->real;
        const char *b = which;
        while (*a != '\0' && upper(*a) == upper(*b)) {
            a++;
            b++;
        }
        if (*a == '\0' && *b == '\0') return row->bdm_replace;
    }
    return 0;
}

// ---- start ----

uint32_t BCM_Init(uint16_t port, uint16_t speed) {
    if (port < 1 || port > 2) port = 1;
    fast_region = 0xFFFFFFFF;  // the target's memory is probed again after its reset
    bdm_init(port - 1, speed);
    bdm_reset();
    bdm_reset1();
    bdm_stop();
    return 0;
}

// ---- frame steps of the memory commands ----

// Sends NOP while the target answers "not ready", at most BCM_POLL_LIMIT times.
static uint32_t completion_poll() {
    uint32_t response = BDM_NOT_READY;
    for (uint16_t polls = 0; polls < BCM_POLL_LIMIT && response == BDM_NOT_READY; polls++)
        response = bdm_clock(CMD_NOP);
    return response;
}

// The first operand's answer: "not ready" (the command word was taken) lets the command go
// on (0); any other answer ends it and is returned, except a plain 0x00000000 (a DSO line
// that never moves), which would read as success with nothing done: it gives "not ready".
static uint32_t first_operand_check(uint32_t response) {
    if (response == BDM_NOT_READY) return 0;
    return response == 0 ? BDM_NOT_READY : response;
}

// Command frame, first operand check, further operands. Returns 0 when the completion
// poll is to follow, else the response that ends the command.
static uint32_t send_command(uint16_t cmd, const uint16_t *operands, int16_t count) {
    bdm_clock(cmd);
    if (count == 0) return 0;
    uint32_t response = first_operand_check(bdm_clock(operands[0]));
    if (response != 0) return response;
    for (int16_t i = 1; i < count; i++) bdm_clock(operands[i]);
    return 0;
}

static uint32_t write_command(uint16_t cmd, const uint16_t *operands, int16_t count) {
    uint32_t response = send_command(cmd, operands, count);
    if (response != 0) return response;
    response = completion_poll();
    return response == BDM_CMD_COMPLETE ? 0 : response;
}

// A read's final response is class 0 with the data word; a long word's low word follows in
// one more NOP frame.
static uint32_t read_command(uint16_t cmd, const uint16_t *operands, int16_t count, bool is_long,
                             uint32_t *value) {
    uint32_t response = send_command(cmd, operands, count);
    if (response != 0) return response;
    response = completion_poll();
    if (response >= 0x00010000) return response;
    uint32_t result = response & 0xFFFF;
    if (is_long) result = (result << 16) | (bdm_clock(CMD_NOP) & 0xFFFF);
    *value = result;
    return 0;
}

// ---- batches ----
//
// A batched operation is a row of elements (a long word or byte read, a byte written, a
// register written), each a few frames with a role that says what its answer must be and
// what frame-by-frame exchange does with it. The elements go out in batches of up to
// BCM_BATCH_FRAMES frames. At the first answer that is not what it had to be, bgndio says
// where the target is (bgndio.h, "batches"), and the element goes on from there:
// - at that answer (nothing after it has been sent): frame by frame exactly as the
//   single-frame commands above do (a completion poll polls on), and batching resumes with the
//   next element;
// - resynchronised (later frames had gone out too, and the cable has brought the target back
//   to a command boundary): the frames before it stand, and the element is done again frame by
//   frame from an explicit READ or WRITE; then batching resumes (unless the target was still
//   "not ready" where an answer was due: the rest of the operation then goes frame by frame,
//   and each poll waits for the target). A chained command word's answer other than "not
//   ready" is the write before it failing: that ends the operation;
// - a line fault: that answer ends the operation (frame by frame, no further frame would
//   have been clocked, and its single frames would end with the same answer).
// Either way the caller gets the result, response and count of frame-by-frame exchange. The
// first operand of an explicit command is checked before its further operands go out, so
// that an operand word (an address, a register value) is never sent to a target that did not
// take its command word.

enum Role : uint8_t {
    ROLE_CMD,         // a command word; its answer belongs to the frame before
    ROLE_FIRST,       // the first operand: "not ready" lets the command go on
    ROLE_OPERAND,     // a further operand, or a closing frame whose answer is not used
    ROLE_POLL_WRITE,  // completion poll of a write: command complete
    ROLE_POLL_READ,   // completion poll of a read: the data (with mask/value for a compare)
    ROLE_LOW,         // the low word of a long word read, in the frame after its high word
    ROLE_CHAINED,     // a command word sent in the frame that brings the completion of the
                      // write before it: command complete lets it stand, "not ready" made it a
                      // filler (polled out, then the word again), anything else ends it
};

struct Slot {
    uint16_t word;
    Role role;
    bool check;
    uint16_t mask, value;
};

static const uint32_t BCM_BATCH_FRAMES = 2048;
static const uint32_t BCM_ELEMENT_FRAMES = 6;  // at most, an explicit command (WRITE.L)

static BDM_FRAME to_frame(const Slot &slot) {
    BDM_FRAME f{slot.word, BDM_EXPECT_ANY, slot.check, slot.mask, slot.value};
    switch (slot.role) {
        case ROLE_FIRST:
            f.expect = BDM_EXPECT_NOT_READY;
            break;
        case ROLE_POLL_WRITE:
        case ROLE_CHAINED:
            f.expect = BDM_EXPECT_COMPLETE;
            break;
        case ROLE_POLL_READ:
        case ROLE_LOW:
            f.expect = BDM_EXPECT_DATA;
            break;
        default:
            break;
    }
    return f;
}

// What frame-by-frame exchange does with the answer of a slot: 0 to go on, else the response
// that ends the element. A poll polls on; *result receives the final answer. *slow_chain (may
// be null) is set when a chained command word met "not ready".
static uint32_t take_answer(const Slot &slot, uint32_t answer, uint32_t *result, bool *slow_chain) {
    *result = answer;
    switch (slot.role) {
        case ROLE_FIRST:
            return first_operand_check(answer);
        case ROLE_POLL_WRITE:
        case ROLE_POLL_READ:
            for (uint16_t polls = 1; polls < BCM_POLL_LIMIT && answer == BDM_NOT_READY; polls++)
                answer = bdm_clock(CMD_NOP);
            *result = answer;
            if (slot.role == ROLE_POLL_WRITE) return answer == BDM_CMD_COMPLETE ? 0 : answer;
            return answer >= 0x00010000 ? answer : 0;
        case ROLE_LOW:
            *result = answer;
            return answer >= 0x00010000 ? answer : 0;
        case ROLE_CHAINED:
            // The target ignored the word while it was not ready: poll until the write before
            // is complete, then send the command word again.
            if (answer == BDM_CMD_COMPLETE) return 0;
            if (answer != BDM_NOT_READY) return answer;
            if (slow_chain) *slow_chain = true;
            answer = completion_poll();
            if (answer != BDM_CMD_COMPLETE) return answer;
            bdm_clock(slot.word);
            return 0;
        default:
            return 0;
    }
}

// A wait for the target to stop that an operation's first batch goes behind
// (BCM_RdRegWhenStopped): on a USB cable in the same transfer.
struct WaitFirst {
    bool armed;  // not waited yet
    uint64_t limit_us;
    void (*each_poll)();
    uint32_t polls;
    int16_t result;  // bdm_wait_stopped's: 2 when the target did not stop
};

// One batched operation: count elements. slots() writes element k's slots (explicit: with its
// own command word and address; else as the continuation of element k - 1) and returns how
// many; done() takes the element's results (by slot) and returns false to end the operation
// there (a compare that failed). keep_going: a failed element does not end the operation (the
// register set-up, whose single steps are not checked either); the last element's response
// is returned then. keep_going_from: the elements from this one on keep going (a block's
// bytes, then its register set-up). wait: the wait before the first batch, if any.
// slow_chain: set when a chained command word met "not ready".
struct Operation {
    uint32_t count;
    bool keep_going;
    uint32_t (*slots)(void *ctx, uint32_t k, bool explicit_command, Slot *out);
    bool (*done)(void *ctx, uint32_t k, const Slot *slots, const uint32_t *results);
    void *ctx;
    uint32_t keep_going_from = UINT32_MAX;
    WaitFirst *wait = nullptr;
    bool *slow_chain = nullptr;
};

// Whether element k keeps going after a failure (and is sent as an explicit command).
static bool keeps_going(const Operation &op, uint32_t k) {
    return op.keep_going || k >= op.keep_going_from;
}

// The slots of an element from slot `from` on, frame by frame. With answered, slot from's
// frame has been exchanged already and answer is its answer.
static uint32_t run_live(const Operation &op, const Slot *slots, uint32_t count, uint32_t from,
                         bool answered, uint32_t answer, uint32_t *results) {
    for (uint32_t j = from; j < count; j++) {
        if (j != from || !answered) answer = bdm_clock(slots[j].word);
        uint32_t response = take_answer(slots[j], answer, &results[j], op.slow_chain);
        if (response != 0) return response;
    }
    return 0;
}

// Element k ended with response (0: as it had to be, then done() takes its results): false
// when the operation ends there; *last receives what it returns then, or at its end.
static bool element_ended(const Operation &op, uint32_t k, uint32_t response, const Slot *slots,
                          const uint32_t *results, uint32_t *last) {
    *last = response;
    if (response != 0) return keeps_going(op, k);
    return op.done(op.ctx, k, slots, results);
}

// The elements of one batch, each with its slots, the frames and their answers. It lives on
// the stack of run_operation.
struct Batch {
    Slot slots[BCM_BATCH_FRAMES];
    BDM_FRAME frames[BCM_BATCH_FRAMES];
    uint32_t answers[BCM_BATCH_FRAMES];
    uint16_t status[BCM_BATCH_FRAMES];
    uint32_t first_slot[BCM_BATCH_FRAMES / 2 + 1];  // element e's slots from first_slot[e] on
    uint32_t elements, frames_in;
};

// Elements k, k + 1, ... into the batch as long as they fit; explicit_command for element k.
static void fill_batch(const Operation &op, uint32_t k, bool explicit_command, Batch &b) {
    b.frames_in = 0;
    b.elements = 0;
    while (k + b.elements < op.count && b.frames_in + BCM_ELEMENT_FRAMES <= BCM_BATCH_FRAMES) {
        b.first_slot[b.elements] = b.frames_in;
        bool explicit_here = b.elements == 0 ? explicit_command : keeps_going(op, k + b.elements);
        b.frames_in += op.slots(op.ctx, k + b.elements, explicit_here, &b.slots[b.frames_in]);
        b.elements++;
    }
    b.first_slot[b.elements] = b.frames_in;
    for (uint32_t j = 0; j < b.frames_in; j++) b.frames[j] = to_frame(b.slots[j]);
}

// The batch's frames, behind the operation's wait while it is still to come.
static uint32_t exchange_batch(const Operation &op, Batch &b, BDM_STOP *stop) {
    WaitFirst *w = op.wait;
    if (!w || !w->armed) return bdm_batch(b.frames, b.frames_in, b.answers, b.status, stop);
    w->armed = false;
    uint32_t good = 0;
    w->result = bdm_wait_then_batch(w->limit_us, w->each_poll, &w->polls, b.frames, b.frames_in,
                                    b.answers, b.status, &good, stop);
    return good;
}

static uint32_t run_operation(const Operation &op) {
    Batch b;
    uint32_t last = 0;
    bool explicit_command = true;
    bool single_frames = false;  // a target that takes longer than the batches expect
    uint32_t k = 0;
    while (k < op.count) {
        Slot own[BCM_ELEMENT_FRAMES];
        uint32_t results[BCM_ELEMENT_FRAMES] = {};
        const Slot *element = own;
        uint32_t response;
        if (single_frames) {
            // As the parallel port exchanges them: its polls wait for the target.
            uint32_t n = op.slots(op.ctx, k, explicit_command, own);
            explicit_command = keeps_going(op, k + 1);
            response = run_live(op, own, n, 0, false, 0, results);
        } else {
            // Elements k .. k + b.elements - 1 in one batch.
            fill_batch(op, k, explicit_command, b);
            BDM_STOP stop{};
            uint32_t good = exchange_batch(op, b, &stop);
            if (op.wait && op.wait->result != 0) return BDM_CLASS_NOFREEZE;  // nothing sent

            // The elements answered as they had to be.
            uint32_t e = 0;
            for (; e < b.elements && b.first_slot[e + 1] <= good; e++) {
                uint32_t j = b.first_slot[e];
                if (!element_ended(op, k + e, 0, &b.slots[j], &b.answers[j], &last)) return last;
            }
            k += e;
            explicit_command = keeps_going(op, k);
            if (good == b.frames_in) continue;

            // Element k has the first answer that was not as it had to be.
            uint32_t start = b.first_slot[e];
            uint32_t n = b.first_slot[e + 1] - start;
            uint32_t answer = b.answers[good];
            for (uint32_t j = 0; j < good - start; j++) results[j] = b.answers[start + j];
            element = &b.slots[start];
            if (stop.where == BDM_LINE_FAULT) return answer;  // no frame more
            if (stop.where == BDM_AT_ANSWER) {
                response = run_live(op, element, n, good - start, true, answer, results);
            } else {
                // A chained command word's own answer (not ready aside) is that of the write
                // before it: that write failed (a bus error), which ends the operation.
                bool chained = b.slots[good].role == ROLE_CHAINED;
                if (chained && answer != BDM_NOT_READY && !stop.transfer_failed) return answer;
                if (stop.resync != BDM_CMD_COMPLETE)
                    return stop.resync >= 0x00010000 ? stop.resync : BDM_NOT_READY;
                // A target still "not ready" where the batch expected its answer is slower
                // than one poll: the rest of the operation goes frame by frame.
                if (answer == BDM_NOT_READY) single_frames = true;
                if (answer == BDM_NOT_READY && chained && op.slow_chain) *op.slow_chain = true;
                n = op.slots(op.ctx, k, true, own);
                element = own;
                response = run_live(op, own, n, 0, false, 0, results);
            }
        }
        if (!element_ended(op, k, response, element, results, &last)) return last;
        k++;
    }
    return last;
}

static Slot slot(uint16_t word, Role role, bool check = false, uint16_t mask = 0,
                 uint16_t value = 0) {
    return Slot{word, role, check, mask, value};
}

// An explicit memory command: its command word, the address (the high word checked before
// the low word goes out).
static uint32_t command_slots(uint16_t cmd, uint32_t adr, Slot *out) {
    out[0] = slot(cmd, ROLE_CMD);
    out[1] = slot((uint16_t)(adr >> 16), ROLE_FIRST, true);
    out[2] = slot((uint16_t)adr, ROLE_OPERAND);
    return 3;
}

// ---- single memory accesses ----

// One READ or WRITE of a byte, word or long word as a batch of one element: the frames of
// read_command and write_command (the command word, the address, a write's data, the
// completion poll, a long read's low word), with the address's high word checked before the
// rest goes out; on a USB cable two transfers instead of one per frame.
struct MemoryAccess {
    uint16_t cmd;
    uint32_t adr;
    uint16_t data[2];  // a write's data words
    uint32_t words;    // a write's data words (1 or 2), 0 for a read
    bool is_long;      // a long word read: its low word in one more frame
    uint32_t value;    // what a read brought
};

static uint32_t access_slots(void *ctx, uint32_t, bool, Slot *out) {
    MemoryAccess &a = *static_cast<MemoryAccess *>(ctx);
    uint32_t n = command_slots(a.cmd, a.adr, out);
    for (uint32_t i = 0; i < a.words; i++) out[n++] = slot(a.data[i], ROLE_OPERAND);
    out[n++] = slot(CMD_NOP, a.words ? ROLE_POLL_WRITE : ROLE_POLL_READ);
    // A long word's low word is taken as it comes, its status bit ignored, as read_command
    // takes it.
    if (a.is_long) out[n++] = slot(CMD_NOP, ROLE_OPERAND);
    return n;
}

static bool access_done(void *ctx, uint32_t, const Slot *slots, const uint32_t *results) {
    MemoryAccess &a = *static_cast<MemoryAccess *>(ctx);
    if (a.words) return true;
    uint32_t j = 0;
    while (slots[j].role != ROLE_POLL_READ) j++;
    a.value = results[j] & 0xFFFF;
    if (a.is_long) a.value = (a.value << 16) | (results[j + 1] & 0xFFFF);
    return true;
}

static uint32_t memory_access(MemoryAccess &a) {
    return run_operation(Operation{1, false, access_slots, access_done, &a});
}

// ---- batched block reads and writes ----

struct LongRead {
    uint32_t adr, longs;
    uint8_t *data;
    uint32_t *done;
};

// Long word k: READ.L (explicit) or the continuation of the DUMP.L sent with the last low
// word; its high word by the poll, its low word in the frame that carries the next DUMP.L.
static uint32_t long_slots(void *ctx, uint32_t k, bool explicit_command, Slot *out) {
    LongRead &r = *static_cast<LongRead *>(ctx);
    uint32_t n = explicit_command ? command_slots(0x1980, r.adr + 4 * k, out) : 0;
    out[n++] = slot(CMD_NOP, ROLE_POLL_READ);
    out[n++] = slot(k + 1 < r.longs ? CMD_DUMP_LONG : CMD_NOP, ROLE_LOW);
    return n;
}

static bool long_done(void *ctx, uint32_t, const Slot *slots, const uint32_t *results) {
    LongRead &r = *static_cast<LongRead *>(ctx);
    uint32_t high = 0, low = 0;
    for (uint32_t j = 0; j < BCM_ELEMENT_FRAMES; j++) {
        if (slots[j].role == ROLE_POLL_READ) high = results[j];
        if (slots[j].role == ROLE_LOW) {
            low = results[j];
            break;
        }
    }
    r.data[0] = (uint8_t)(high >> 8);
    r.data[1] = (uint8_t)high;
    r.data[2] = (uint8_t)(low >> 8);
    r.data[3] = (uint8_t)low;
    r.data += 4;
    *r.done += 4;
    return true;
}

struct ByteWrite {
    uint32_t adr;
    const uint8_t *data;
};

// Byte k: WRITE.B (explicit) or FILL.B, then the completion poll.
static uint32_t write_slots(void *ctx, uint32_t k, bool explicit_command, Slot *out) {
    ByteWrite &w = *static_cast<ByteWrite *>(ctx);
    uint32_t n = 0;
    if (explicit_command) {
        n = command_slots(0x1800, w.adr + k, out);
        out[n++] = slot(w.data[k], ROLE_OPERAND);
    } else {
        out[n++] = slot(0x1C00, ROLE_CMD);
        out[n++] = slot(w.data[k], ROLE_FIRST);
    }
    out[n++] = slot(CMD_NOP, ROLE_POLL_WRITE);
    return n;
}

static bool write_done(void *, uint32_t, const Slot *, const uint32_t *) {
    return true;
}

struct ByteCompare {
    uint32_t adr;
    const uint8_t *expected;
    uint32_t *same;
    uint8_t *found;
};

// Byte k: READ.B (explicit) or DUMP.B, then the poll that brings it, which must be the
// expected byte for the batch to go on.
static uint32_t compare_slots(void *ctx, uint32_t k, bool explicit_command, Slot *out) {
    ByteCompare &c = *static_cast<ByteCompare *>(ctx);
    uint32_t n = explicit_command ? command_slots(0x1900, c.adr + k, out) : 0;
    if (!explicit_command) out[n++] = slot(0x1D00, ROLE_CMD);
    out[n++] = slot(CMD_NOP, ROLE_POLL_READ, false, 0x00FF, c.expected[k]);
    return n;
}

static bool compare_done(void *ctx, uint32_t k, const Slot *slots, const uint32_t *results) {
    ByteCompare &c = *static_cast<ByteCompare *>(ctx);
    uint32_t j = 0;
    while (slots[j].role != ROLE_POLL_READ) j++;
    *c.found = (uint8_t)results[j];
    if (*c.found != c.expected[k]) return false;
    (*c.same)++;
    return true;
}

struct RegisterWrite {
    const uint16_t *cmds;
    const uint32_t *values;
};

// Register k: its command word, the high word, the low word, and the closing NOP. The first
// register's high word is checked before anything else goes out: once the target has taken
// that command word, the frames after it are in step.
static uint32_t register_slots(void *ctx, uint32_t k, bool, Slot *out) {
    RegisterWrite &r = *static_cast<RegisterWrite *>(ctx);
    out[0] = slot(r.cmds[k], ROLE_CMD);
    out[1] = slot((uint16_t)(r.values[k] >> 16), ROLE_FIRST, k == 0);
    out[2] = slot((uint16_t)r.values[k], ROLE_OPERAND);
    out[3] = slot(CMD_NOP, ROLE_OPERAND);
    return 4;
}

// A block of bytes (write_slots), then the register set-up (register_slots), then GO, as one
// operation with the frames of BCM_WriteBytes, BCM_WrRegs and BCM_Go one after the other. The
// last byte's completion poll is checked before a register word goes out (the target is then
// in step, which is what the register set-up's own first check makes sure of), so that no
// register frame reaches a target whose write failed; GO goes out with the set-up.
struct BytesRegistersGo {
    ByteWrite bytes;
    uint32_t len;
    RegisterWrite regs;
    uint32_t count;
    uint32_t go_answer;
};

static uint32_t bytes_registers_go_slots(void *ctx, uint32_t k, bool explicit_command, Slot *out) {
    BytesRegistersGo &b = *static_cast<BytesRegistersGo *>(ctx);
    if (k < b.len) {
        uint32_t n = write_slots(&b.bytes, k, explicit_command, out);
        if (k + 1 == b.len) out[n - 1].check = true;
        return n;
    }
    if (k < b.len + b.count) {
        uint32_t n = register_slots(&b.regs, k - b.len, true, out);
        if (b.len > 0) out[1].check = false;
        return n;
    }
    out[0] = slot(CMD_GO, ROLE_OPERAND);
    return 1;
}

static bool bytes_registers_go_done(void *ctx, uint32_t k, const Slot *, const uint32_t *results) {
    BytesRegistersGo &b = *static_cast<BytesRegistersGo *>(ctx);
    if (k == b.len + b.count) b.go_answer = results[0];
    return true;
}

// A block written with chained commands: one WRITE for its first element, then a FILL for
// each further one, sent in the frame that brings the completion of the element before (3
// frames per long word instead of 4), then the register writes (WDREG/WAREG, also chained),
// then one NOP for the last completion. The block's elements: a byte at an odd start, long
// words, then a word and a byte for the rest.
struct BlockWrite {
    uint32_t adr, len;
    const uint8_t *data;
    uint32_t head, longs, mem;  // elements: head bytes (0 or 1), long words, all memory ones
    const uint16_t *cmds;
    const uint32_t *values;
    uint32_t regs;
    bool go;     // the last element is GO instead of the NOP
    bool probe;  // the first chained command is checked before more frames go out
};

// Memory element k: its address offset and size.
static void block_element(const BlockWrite &b, uint32_t k, uint32_t *offset, uint32_t *size) {
    if (k < b.head) {
        *offset = 0, *size = 1;
        return;
    }
    if (k < b.head + b.longs) {
        *offset = b.head + 4 * (k - b.head), *size = 4;
        return;
    }
    *offset = b.head + 4 * b.longs + 2 * (k - b.head - b.longs);
    *size = b.len - *offset >= 2 ? 2 : 1;
}

static uint32_t block_slots(void *ctx, uint32_t k, bool explicit_command, Slot *out) {
    BlockWrite &b = *static_cast<BlockWrite *>(ctx);
    uint32_t n = 0;
    // The first chained command is checked before more frames go out: a target slower than
    // one frame per write shows there, before any data word could reach it as a command.
    Role cmd_role = explicit_command ? ROLE_CMD : ROLE_CHAINED;
    bool check = k == 1 && b.probe;
    if (k < b.mem) {
        uint32_t offset, size;
        block_element(b, k, &offset, &size);
        const uint8_t *d = b.data + offset;
        uint16_t size_bits = size == 4 ? 0x0080 : size == 2 ? 0x0040 : 0x0000;
        uint16_t words[2] = {(uint16_t)(size == 1 ? d[0] : d[0] << 8 | d[1]),
                             (uint16_t)(size == 4 ? d[2] << 8 | d[3] : 0)};
        uint32_t count = size == 4 ? 2 : 1;
        if (explicit_command) {
            n = command_slots((uint16_t)(0x1800 | size_bits), b.adr + offset, out);
            for (uint32_t i = 0; i < count; i++) out[n++] = slot(words[i], ROLE_OPERAND);
        } else {
            out[n++] = slot((uint16_t)(0x1C00 | size_bits), cmd_role, check);
            out[n++] = slot(words[0], ROLE_FIRST);
            if (count == 2) out[n++] = slot(words[1], ROLE_OPERAND);
        }
        return n;
    }
    if (k < b.mem + b.regs) {
        uint32_t r = k - b.mem;
        out[n++] = slot(b.cmds[r], cmd_role, check);
        out[n++] = slot((uint16_t)(b.values[r] >> 16), ROLE_FIRST, explicit_command);
        out[n++] = slot((uint16_t)b.values[r], ROLE_OPERAND);
        return n;
    }
    // GO in the frame that brings the last write's completion: the target runs from then on.
    out[n++] = b.go ? slot(CMD_GO, cmd_role) : slot(CMD_NOP, ROLE_POLL_WRITE);
    return n;
}

// ---- memory ----

uint32_t BCM_ReadByte(uint32_t adr, uint8_t *data) {
    MemoryAccess a{0x1900, adr, {0, 0}, 0, false, 0};
    uint32_t response = memory_access(a);
    if (response == 0) *data = (uint8_t)a.value;
    return response;
}

uint32_t BCM_ReadWord(uint32_t adr, uint16_t *data) {
    MemoryAccess a{0x1940, adr, {0, 0}, 0, false, 0};
    uint32_t response = memory_access(a);
    if (response == 0) *data = (uint16_t)a.value;
    return response;
}

uint32_t BCM_ReadLong(uint32_t adr, uint32_t *data) {
    MemoryAccess a{0x1980, adr, {0, 0}, 0, true, 0};
    uint32_t response = memory_access(a);
    if (response == 0) *data = a.value;
    return response;
}

uint32_t BCM_WriteByte(uint32_t adr, uint8_t data) {
    MemoryAccess a{0x1800, adr, {data, 0}, 1, false, 0};
    return memory_access(a);
}

uint32_t BCM_WriteWord(uint32_t adr, uint16_t data) {
    MemoryAccess a{0x1840, adr, {data, 0}, 1, false, 0};
    return memory_access(a);
}

uint32_t BCM_WriteLong(uint32_t adr, uint32_t data) {
    MemoryAccess a{0x1880, adr, {(uint16_t)(data >> 16), (uint16_t)data}, 2, false, 0};
    return memory_access(a);
}

uint32_t BCM_DumpByte(uint8_t *data) {
    uint32_t value;
    uint32_t response = read_command(0x1D00, nullptr, 0, false, &value);
    if (response == 0) *data = (uint8_t)value;
    return response;
}

uint32_t BCM_DumpWord(uint16_t *data) {
    uint32_t value;
    uint32_t response = read_command(0x1D40, nullptr, 0, false, &value);
    if (response == 0) *data = (uint16_t)value;
    return response;
}

uint32_t BCM_DumpLong(uint32_t *data) {
    return read_command(0x1D80, nullptr, 0, true, data);
}

// The long words of a block, pipelined: the target answers a command one frame late, so the
// frame that carries the last result word of a DUMP.L may already carry the next DUMP.L.
// The frame before it (the high word) is a NOP: a word sent while a result is still due is
// a filler. 2 frames per long word, plus 3 for the READ.L that sets the address. Unlike
// BCM_ReadLong, the low word's status is tested too: the low word is stored in the block.
static uint32_t read_longs(uint32_t adr, uint32_t longs, uint8_t *data, uint32_t *done) {
    LongRead r{adr, longs, data, done};
    return run_operation(Operation{longs, false, long_slots, long_done, &r});
}

uint32_t BCM_ReadBlock(uint32_t adr, uint32_t len, uint8_t *data, uint32_t *done) {
    *done = 0;
    uint32_t response;
    while (len > 0 && (adr & 3) != 0) {
        response = BCM_ReadByte(adr, data);
        if (response != 0) return response;
        adr++, data++, len--, (*done)++;
    }
    if (len >= 4) {
        uint32_t longs = len / 4;
        response = read_longs(adr, longs, data, done);
        if (response != 0) return response;
        adr += 4 * longs;
        data += 4 * longs;
        len -= 4 * longs;
    }
    while (len > 0) {
        response = BCM_ReadByte(adr, data);
        if (response != 0) return response;
        adr++, data++, len--, (*done)++;
    }
    return 0;
}

uint32_t BCM_FillByte(uint8_t data) {
    uint16_t ops[1] = {data};
    return write_command(0x1C00, ops, 1);
}

uint32_t BCM_FillWord(uint16_t data) {
    uint16_t ops[1] = {data};
    return write_command(0x1C40, ops, 1);
}

uint32_t BCM_FillLong(uint32_t data) {
    uint16_t ops[2] = {(uint16_t)(data >> 16), (uint16_t)data};
    return write_command(0x1C80, ops, 2);
}

// ---- run control ----

uint32_t BCM_Go() {
    return bdm_clock(CMD_GO);
}

uint32_t BCM_Stop() {
    return bdm_stop();
}

uint32_t BCM_Step() {
    bdm_stop();
    bdm_step();
    return bdm_stop();
}

uint32_t BCM_Nop() {
    return bdm_clock(CMD_NOP);
}

uint32_t BCM_Running() {
    return bdm_getstat() & BDM_STAT_RUNNING;
}

// The line status flags of bgndio (running, reset, no cable, no power); no frame.
uint32_t BCM_LineStatus() {
    return bdm_getstat();
}

// ---- registers ----

struct RegisterRead {
    uint16_t cmd;
    uint32_t value;
};

// The command word, the high word (class 0, else it ends the read), the low word; in one
// batch.
static uint32_t read_register_slots(void *ctx, uint32_t, bool, Slot *out) {
    out[0] = slot(static_cast<RegisterRead *>(ctx)->cmd, ROLE_CMD);
    out[1] = slot(CMD_NOP, ROLE_LOW);
    out[2] = slot(CMD_NOP, ROLE_OPERAND);
    return 3;
}

static bool read_register_done(void *ctx, uint32_t, const Slot *, const uint32_t *results) {
    static_cast<RegisterRead *>(ctx)->value = ((results[1] & 0xFFFF) << 16) | (results[2] & 0xFFFF);
    return true;
}

// A register read, behind wait when there is one.
static uint32_t read_register(const char *regname, uint32_t *data, WaitFirst *wait) {
    uint16_t cmd = replacereg(regname);
    if (cmd == 0) return BCM_UNKNOWN_REG;
    RegisterRead r{(uint16_t)(cmd + 0x0100), 0};
    Operation op{1, false, read_register_slots, read_register_done, &r};
    op.wait = wait;
    uint32_t response = run_operation(op);
    if (response == 0) *data = r.value;
    return response;
}

uint32_t BCM_RdReg(const char *regname, uint32_t *data) {
    return read_register(regname, data, nullptr);
}

uint32_t BCM_RdRegWhenStopped(const char *regname, uint32_t *data, uint64_t limit_us,
                              void (*each_poll)(), uint32_t *polls, int16_t *stopped) {
    WaitFirst wait{true, limit_us, each_poll, 0, 0};
    uint32_t response = read_register(regname, data, &wait);
    if (wait.armed) {  // no frame went out (an unknown register): the wait alone
        wait.armed = false;
        wait.result = bdm_wait_stopped(limit_us, each_poll, &wait.polls);
    }
    *stopped = wait.result;
    if (polls) *polls = wait.polls;
    return response;
}

uint32_t BCM_WrReg(const char *regname, uint32_t data) {
    uint16_t cmd = replacereg(regname);
    if (cmd == 0) return BCM_UNKNOWN_REG;
    bdm_clock(cmd);
    uint32_t response = first_operand_check(bdm_clock((uint16_t)(data >> 16)));
    if (response != 0) return response;
    bdm_clock((uint16_t)data);
    bdm_clock(CMD_NOP);
    return 0;
}

// ---- batched runs ----

uint32_t BCM_WriteBytes(uint32_t adr, const uint8_t *data, uint32_t len) {
    ByteWrite w{adr, data};
    return run_operation(Operation{len, false, write_slots, write_done, &w});
}

static uint32_t write_block(uint32_t adr, const uint8_t *data, uint32_t len,
                            const char *const *names, const uint32_t *values, uint32_t count,
                            bool go) {
    uint16_t cmds[12];
    if (count > 12) return BCM_UNKNOWN_REG;
    for (uint32_t i = 0; i < count; i++) {
        cmds[i] = replacereg(names[i]);
        if (cmds[i] == 0) return BCM_UNKNOWN_REG;
    }
    if (len == 0 && count == 0 && !go) return 0;
    uint32_t region = adr & ~(BCM_PROBE_REGION - 1);
    BlockWrite b{adr, len, data, 0, 0, 0, cmds, values, count, go, region != fast_region};
    b.head = (len > 0 && (adr & 1)) ? 1 : 0;
    b.longs = (len - b.head) / 4;
    uint32_t rest = len - b.head - 4 * b.longs;
    b.mem = b.head + b.longs + (rest >= 2 ? 1 : 0) + (rest & 1);
    uint32_t elements = b.mem + count + 1;
    bool chain_was_slow = false;  // a chained command word met "not ready"
    Operation op{elements, false, block_slots, write_done, &b};
    op.slow_chain = &chain_was_slow;
    uint32_t response = run_operation(op);
    // A block that took its first chained FILL at once marks its region fast; a slow chained
    // command anywhere has it probed again.
    if (chain_was_slow)
        fast_region = 0xFFFFFFFF;
    else if (b.probe && b.mem >= 2 && response == 0)
        fast_region = region;
    return response;
}

uint32_t BCM_WriteBlock(uint32_t adr, const uint8_t *data, uint32_t len, const char *const *names,
                        const uint32_t *values, uint32_t count) {
    return write_block(adr, data, len, names, values, count, false);
}

uint32_t BCM_WriteBlockGo(uint32_t adr, const uint8_t *data, uint32_t len, const char *const *names,
                          const uint32_t *values, uint32_t count) {
    return write_block(adr, data, len, names, values, count, true);
}

uint32_t BCM_WriteBytesRegsGo(uint32_t adr, const uint8_t *data, uint32_t len,
                              const char *const *names, const uint32_t *values, uint32_t count) {
    uint16_t cmds[8];
    bool known = count <= 8;
    for (uint32_t i = 0; known && i < count; i++) known = (cmds[i] = replacereg(names[i])) != 0;
    if (!known) {  // as the single operations do it
        uint32_t response = BCM_WriteBytes(adr, data, len);
        if (response != 0) return response;
        BCM_WrRegs(names, values, count);
        return BCM_Go();
    }
    BytesRegistersGo b{{adr, data}, len, {cmds, values}, count, 0};
    Operation op{len + count + 1, false, bytes_registers_go_slots, bytes_registers_go_done, &b};
    op.keep_going_from = len;
    uint32_t response = run_operation(op);
    if (response != 0) return response;
    return b.go_answer;
}

uint32_t BCM_CompareBytes(uint32_t adr, uint32_t len, const uint8_t *expected, uint32_t *same,
                          uint8_t *found) {
    *same = 0;
    ByteCompare c{adr, expected, same, found};
    return run_operation(Operation{len, false, compare_slots, compare_done, &c});
}

uint32_t BCM_WrRegs(const char *const *regnames_, const uint32_t *values, uint32_t count) {
    uint16_t cmds[8];
    if (count > 8) return BCM_UNKNOWN_REG;
    uint32_t known = 0;
    for (; known < count; known++) {
        cmds[known] = replacereg(regnames_[known]);
        if (cmds[known] == 0) break;
    }
    RegisterWrite w{cmds, values};
    uint32_t response = run_operation(Operation{known, true, register_slots, write_done, &w});
    return known < count ? BCM_UNKNOWN_REG : response;
}
