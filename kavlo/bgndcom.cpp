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
#include "bgndcom.h"

#include "bgndio.h"

static const uint16_t BCM_POLL_LIMIT = 1000;
static const uint32_t BCM_UNKNOWN_REG = 0x0001FFFF;

static const uint16_t CMD_NOP = 0x0000;
static const uint16_t CMD_GO = 0x0C00;
static const uint16_t CMD_DUMP_LONG = 0x1D80;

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

// ---- memory ----

uint32_t BCM_ReadByte(uint32_t adr, uint8_t *data) {
    uint16_t ops[2] = {(uint16_t)(adr >> 16), (uint16_t)adr};
    uint32_t value;
    uint32_t response = read_command(0x1900, ops, 2, false, &value);
    if (response == 0) *data = (uint8_t)value;
    return response;
}

uint32_t BCM_ReadWord(uint32_t adr, uint16_t *data) {
    uint16_t ops[2] = {(uint16_t)(adr >> 16), (uint16_t)adr};
    uint32_t value;
    uint32_t response = read_command(0x1940, ops, 2, false, &value);
    if (response == 0) *data = (uint16_t)value;
    return response;
}

uint32_t BCM_ReadLong(uint32_t adr, uint32_t *data) {
    uint16_t ops[2] = {(uint16_t)(adr >> 16), (uint16_t)adr};
    return read_command(0x1980, ops, 2, true, data);
}

uint32_t BCM_WriteByte(uint32_t adr, uint8_t data) {
    uint16_t ops[3] = {(uint16_t)(adr >> 16), (uint16_t)adr, data};
    return write_command(0x1800, ops, 3);
}

uint32_t BCM_WriteWord(uint32_t adr, uint16_t data) {
    uint16_t ops[3] = {(uint16_t)(adr >> 16), (uint16_t)adr, data};
    return write_command(0x1840, ops, 3);
}

uint32_t BCM_WriteLong(uint32_t adr, uint32_t data) {
    uint16_t ops[4] = {(uint16_t)(adr >> 16), (uint16_t)adr, (uint16_t)(data >> 16),
                       (uint16_t)data};
    return write_command(0x1880, ops, 4);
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
    uint16_t ops[2] = {(uint16_t)(adr >> 16), (uint16_t)adr};
    uint32_t response = send_command(0x1980, ops, 2);
    if (response != 0) return response;
    for (uint32_t i = 0; i < longs; i++) {
        uint32_t high = completion_poll();
        if (high >= 0x00010000) return high;
        uint32_t low = bdm_clock(i + 1 < longs ? CMD_DUMP_LONG : CMD_NOP);
        if (low >= 0x00010000) return low;
        data[0] = (uint8_t)(high >> 8);
        data[1] = (uint8_t)high;
        data[2] = (uint8_t)(low >> 8);
        data[3] = (uint8_t)low;
        data += 4;
        *done += 4;
    }
    return 0;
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

uint32_t BCM_RdReg(const char *regname, uint32_t *data) {
    uint16_t cmd = replacereg(regname);
    if (cmd == 0) return BCM_UNKNOWN_REG;
    bdm_clock(cmd + 0x0100);
    uint32_t high = bdm_clock(CMD_NOP);
    if (high >= 0x00010000) return high;
    uint32_t low = bdm_clock(CMD_NOP);
    *data = ((high & 0xFFFF) << 16) | (low & 0xFFFF);
    return 0;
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
