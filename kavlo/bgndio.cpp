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
#include "bgndio.h"

#include "lpt.h"
#include "program_name.h"

static uint16_t BDM_PORT = 0;   // I/O base (or handle) of the port; 0: no port known
static uint16_t BDM_SPEED = 0;  // every clock phase lasts BDM_SPEED + 1 delay units
static uint16_t BDM_INDEX = 0;  // port index of the last bdm_init, for the class 2 answers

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
    lpt_write_control(BDM_PORT, CTRL_IDLE);
    return BDM_CLASS_DATA;
}

uint16_t bdm_getstat() {
    if (BDM_PORT == 0) return BDM_STAT_NOCABLE | BDM_STAT_NOPOWER;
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

// Exchanges one frame after the line check. With step set, the 17th bit time releases the
// clock and activates the step line in one write and returns at once.
static uint32_t exchange(uint16_t CMD, bool step) {
    if (BDM_PORT == 0) return no_port();
    uint16_t flags = bdm_getstat();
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
    return exchange(CMD, false);
}

uint32_t bdm_step() {
    return exchange(CMD_GO, true);
}

uint32_t bdm_clk(uint16_t COUNT) {
    if (BDM_PORT == 0) return no_port();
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
    lpt_write_control(BDM_PORT, CTRL_RESET);
    delay(65535);
    lpt_write_control(BDM_PORT, CTRL_IDLE);
}

void bdm_reset1() {
    if (BDM_PORT == 0) return;
    lpt_write_data(BDM_PORT, 0x01);
    lpt_write_control(BDM_PORT, CTRL_RESET);
    delay(65535);
    lpt_write_control(BDM_PORT, CTRL_IDLE);
    lpt_write_data(BDM_PORT, 0xFE);
}

uint64_t bdm_clock_us() {
    return lpt_clock_us(BDM_PORT);
}

void bdm_on_signal_exit(void (*report)(int sig)) {
    lpt_on_signal_exit(report);
}

const char *bdm_program_name() {
    return host::program_name();
}
