/* Flash driver for kavlo: erases and programs the board's flash on the programmer's behalf.
 *
 * kavlo loads this program into the CPU32's internal RAM, sets A7 to the top of the RAM and
 * starts it at its first byte (crt0.S). From then on the two talk through a mailbox of
 * registers: the driver stops into background mode (BGND) with its answer in D0 (and D1/A0),
 * kavlo writes the next command into D0 (and D1, A0, A1) and resumes it with GO.
 *
 *   D0 in   command                         further inputs            outputs
 *   -       first start: identify the chip  -                         D1 = manufacturer ID << 16 |
 * device ID 1       start a job                     -                         D1 = buffer length,
 * A0 = buffer address 0x10    erase the whole chip            - 0x21    program D1 count, A0 flash
 * address, A1 source (in the buffer) 2       stop the job                    -
 *
 * D0 out is 0 for success, else one of the FDRV_ results below. Everything the chip is and
 * where it lies is in board.h.
 */
#include <stdint.h>

#include "board.h"

/* --- results in D0 ------------------------------------------------------------------------ */

enum {
    FDRV_OK = 0,
    FDRV_UNKNOWN_COMMAND = 1,
    FDRV_NO_JOB = 2,        /* erase or program before a start, or stop without a job */
    FDRV_ERASE_FAILED = 3,  /* the chip ended the erase with DQ5, or the first word did not erase */
    FDRV_OUTSIDE_FLASH = 4, /* the bytes to program do not all lie in the flash */
    FDRV_PROGRAM_FAILED = 5, /* the chip ended a word program with DQ5 (a 0 to turn into 1) */
    FDRV_NOT_IN_BUFFER = 6,  /* the source bytes do not lie in the driver's buffer */
    FDRV_WRONG_CHIP = 7,     /* start-up: the chip's identity is not the expected one */
    FDRV_VERIFY_FAILED = 8,  /* a programmed word reads back different */
    FDRV_TIMEOUT = 9,        /* the chip did not finish within the time limit of board.h */
    FDRV_EXCEPTION = 0x100,  /* + vector number: the CPU took an exception (crt0.S) */
};

enum {
    CMD_START = 1,
    CMD_STOP = 2,
    CMD_ERASE = 0x10,
    CMD_PROGRAM = 0x21,
};

/* --- the mailbox ---------------------------------------------------------------------------- */

/* The registers of the mailbox, in the order of movem (crt0.S). */
struct mailbox {
    uint32_t d0, d1, a0, a1;
};

/* crt0.S: loads D0, D1, A0, A1 from *m, stops into background mode, and when resumed stores
 * them back into *m. */
void mailbox_stop(struct mailbox *m);

void driver_start(void) __attribute__((noreturn));
void driver_loop(uint32_t result) __attribute__((noreturn));

#define BUFFER_BYTES 512u

/* Written by kavlo while the driver is stopped; placed by the linker script, not cleared. */
static uint8_t buffer[BUFFER_BYTES] __attribute__((section(".buffer"), aligned(4)));

static uint8_t chip_identified; /* the first start found the expected chip */
static uint8_t job_open;        /* between a start and a stop command */

/* --- the chip ------------------------------------------------------------------------------ */

static inline volatile flash_word_t *flash_at(uint32_t offset) {
    return (volatile flash_word_t *)(FLASH_BASE + offset);
}

static void chip_reset(void) {
    *flash_at(0) = FLASH_RESET;
}

/* The two unlock cycles and the command cycle. */
static void chip_command(flash_word_t code) {
    *flash_at(FLASH_CMD1) = FLASH_UNLOCK1;
    *flash_at(FLASH_CMD2) = FLASH_UNLOCK2;
    *flash_at(FLASH_CMD1) = code;
}

/* Data polling: while the chip's program or erase runs, a read at its address shows in DQ7
 * the complement of the final data's bit 7. DQ5 set means the chip gave up (its time limit
 * passed, or a program asked for a 0 to become 1); DQ7 can change together with DQ5, so it
 * is read once more before the failure counts. A failed chip stays in its failed state until
 * the reset command. Returns FDRV_OK, failure or FDRV_TIMEOUT.
 *
 * This loop runs for every programmed word, so it is kept short: the status is flipped by
 * the final data's bit 7 alone, which leaves "done" in its bit 7 and DQ5 as it was. */
static inline __attribute__((always_inline)) uint32_t chip_wait(volatile flash_word_t *at,
                                                                flash_word_t final, uint32_t polls,
                                                                uint32_t failure) {
    uint8_t flip = final & FLASH_DQ7;
    do {
        uint8_t status = (uint8_t)*at ^ flip;
        if ((status & FLASH_DQ7) == 0) return FDRV_OK;
        if (status & FLASH_DQ5) {
            if ((((uint8_t)*at ^ flip) & FLASH_DQ7) == 0) return FDRV_OK;
            chip_reset();
            return failure;
        }
    } while (--polls != 0);
    chip_reset();
    return FDRV_TIMEOUT;
}

/* Autoselect: the manufacturer and device words, then back to reading the array. */
static uint32_t chip_identity(void) {
    chip_reset();
    chip_command(FLASH_AUTOSELECT);
    uint32_t manufacturer = *flash_at(FLASH_ID_MANUFACTURER_AT);
    uint32_t device = *flash_at(FLASH_ID_DEVICE_AT);
    chip_reset();
    return manufacturer << 16 | device;
}

/* Chip erase, then data polling at the first word: DQ7 reads 0 until the erase is done and
 * the word reads erased (0xFFFF). DQ6 toggles on every read while the chip is busy; when it
 * stands still with DQ7 still 0, the chip has finished but that word did not erase (a
 * defective cell, or a chip that ignored the command): a failure as well, found at once
 * instead of at the time limit. */
static uint32_t chip_erase(void) {
    volatile flash_word_t *at = flash_at(0);
    chip_reset();
    chip_command(FLASH_ERASE_SETUP);
    chip_command(FLASH_CHIP_ERASE);
    flash_word_t before = *at;
    uint32_t polls = POLLS_FOR_US(CHIP_ERASE_LIMIT_US);
    do {
        flash_word_t status = *at;
        if (status & FLASH_DQ7) return FDRV_OK;
        if (((status ^ before) & FLASH_DQ6) == 0) return FDRV_ERASE_FAILED;
        if (status & FLASH_DQ5) {
            if (*at & FLASH_DQ7) return FDRV_OK;
            chip_reset();
            return FDRV_ERASE_FAILED;
        }
        before = status;
    } while (--polls != 0);
    chip_reset();
    return FDRV_TIMEOUT;
}

/* Programs one word unless it already holds value, then reads it back. */
static inline __attribute__((always_inline)) uint32_t chip_program_word(uint32_t offset,
                                                                        flash_word_t value) {
    volatile flash_word_t *at = flash_at(offset);
    if (*at == value) return FDRV_OK;
    chip_command(FLASH_PROGRAM);
    *at = value;
    uint32_t result =
        chip_wait(at, value, POLLS_FOR_US(PROGRAM_WORD_LIMIT_US), FDRV_PROGRAM_FAILED);
    if (result == FDRV_OK && *at != value) result = FDRV_VERIFY_FAILED;
    return result;
}

/* Two source bytes as one word. The CPU32 takes an address error for a word access at an
 * odd address (as far as we know: the 68000's rule, which the CPU32 keeps), and GCC 12 with
 * -mcpu=cpu32 merges two byte loads into one word load even with -mstrict-align; the
 * volatile keeps them two loads when the source is odd. */
typedef uint16_t __attribute__((may_alias)) source_word_t;

static inline flash_word_t source_word(const uint8_t *p) {
    if (((uintptr_t)p & 1) == 0) return *(const source_word_t *)p;
    const volatile uint8_t *v = p;
    return (flash_word_t)(v[0] << 8 | v[1]);
}

/* Programs count (at least 1) bytes from src into the flash from offset on. The chip
 * programs whole words, so a range that starts at an odd address or ends before one takes
 * the other byte of its first or last word from the flash as it is: programming a byte
 * with its own value changes nothing, just as a 0xFF would leave an erased byte alone, and
 * it cannot ask the chip to turn a 0 back into a 1. */
static uint32_t program_range(uint32_t offset, uint32_t count, const uint8_t *src) {
    uint32_t result = FDRV_OK;
    chip_reset();
    if (offset & 1) { /* the first word: its high byte stays */
        offset--;
        result = chip_program_word(offset, (flash_word_t)((*flash_at(offset) & 0xFF00) | *src++));
        offset += 2;
        count--;
    }
    for (; result == FDRV_OK && count >= 2; offset += 2, src += 2, count -= 2)
        result = chip_program_word(offset, source_word(src));
    if (result == FDRV_OK && count == 1) /* the last word: its low byte stays */
        result =
            chip_program_word(offset, (flash_word_t)(src[0] << 8 | (*flash_at(offset) & 0x00FF)));
    return result;
}

/* --- the commands -------------------------------------------------------------------------- */

static uint32_t command_program(uint32_t count, uint32_t address, uint32_t source) {
    if (count == 0) return FDRV_OK;
    uint32_t buffer_start = (uint32_t)buffer;
    if (source < buffer_start || count > BUFFER_BYTES ||
        source - buffer_start > BUFFER_BYTES - count)
        return FDRV_NOT_IN_BUFFER;
    uint32_t offset = address - FLASH_BASE; /* below FLASH_BASE wraps round to far above */
    if (offset > FLASH_SIZE || count > FLASH_SIZE - offset) return FDRV_OUTSIDE_FLASH;
    return program_range(offset, count, (const uint8_t *)source);
}

static uint32_t command(struct mailbox *m) {
    if (!chip_identified) return FDRV_WRONG_CHIP;
    switch (m->d0) {
        case CMD_START:
            job_open = 1;
            m->d1 = BUFFER_BYTES;
            m->a0 = (uint32_t)buffer;
            return FDRV_OK;
        case CMD_STOP:
            if (!job_open) return FDRV_NO_JOB;
            job_open = 0;
            chip_reset();
            return FDRV_OK;
        case CMD_ERASE:
            return job_open ? chip_erase() : FDRV_NO_JOB;
        case CMD_PROGRAM:
            return job_open ? command_program(m->d1, m->a0, m->a1) : FDRV_NO_JOB;
        default:
            return FDRV_UNKNOWN_COMMAND;
    }
}

/* Stops with the answer in the mailbox, carries out the command it is resumed with, and
 * so on for ever. */
static void serve(struct mailbox *m) __attribute__((noreturn));
static void serve(struct mailbox *m) {
    for (;;) {
        mailbox_stop(m);
        m->d0 = command(m);
    }
}

/* The first start, from crt0.S. Without the expected chip no command is carried out: the
 * program and erase sequences of another chip may differ, and this driver's could do
 * something else to it. */
void driver_start(void) {
    if (DISABLE_WATCHDOG) *(volatile uint8_t *)SIM_SYPCR = 0;
    if (RAISE_CLOCK) {
        volatile uint16_t *syncr = (volatile uint16_t *)SIM_SYNCR;
        *syncr = SYNCR_FULL_SPEED;
        for (uint32_t polls = SYNCR_LOCK_POLLS; polls != 0 && !(*syncr & SYNCR_SLOCK); --polls) {
        }
        volatile uint16_t *csorbt = (volatile uint16_t *)SIM_CSORBT;
        *csorbt = (uint16_t)((*csorbt & ~CSORBT_DSACK) | (FLASH_WAIT_STATES << 6));
    }
    uint32_t identity = chip_identity();
    chip_identified = identity == ((uint32_t)FLASH_MANUFACTURER_ID << 16 | FLASH_DEVICE_ID);
    struct mailbox m = {chip_identified ? FDRV_OK : FDRV_WRONG_CHIP, identity, 0, 0};
    serve(&m);
}

/* The way back after an exception (crt0.S), with the stack reset: the answer is the
 * exception's result, and the driver waits for its next command. */
void driver_loop(uint32_t result) {
    struct mailbox m = {result, 0, 0, 0};
    serve(&m);
}
