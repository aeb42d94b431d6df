/* A second flash driver for the mailbox, written from its description alone (the tests run
 * kavlo and kavlo-write with it beside the sample driver). Where the sample driver has a
 * 512-byte buffer on a long word boundary, this one announces 1001 bytes at an odd address,
 * keeps the reset's clock and wait states, and programs byte by byte into words.
 *
 * Board: AM29F400B-class flash, 512 KiB at 0 on a 16-bit bus (word mode; unlock cycles at
 * CPU addresses 0xAAA and 0x554), in the internal RAM at 0x200000 (altdrv.ld).
 *
 *   D0 in: 1 start (out D1 buffer length, A0 buffer address), 2 stop, 0x10 erase the chip,
 *          0x21 program (D1 bytes from A1, in the buffer, to A0 in the flash)
 *   D0 out: 0, or one of the codes below; at the first start 0 or ALT_NOT_THE_CHIP.
 */
#include <stdint.h>

#define FLASH_SIZE 0x80000u
#define BUFFER_LENGTH 1001u

enum {
    ALT_UNKNOWN = 0x11,
    ALT_NO_JOB = 0x12,
    ALT_ERASE_FAILED = 0x13,
    ALT_OUTSIDE = 0x14,
    ALT_PROGRAM_FAILED = 0x15,
    ALT_NOT_IN_BUFFER = 0x16,
    ALT_READS_BACK_WRONG = 0x17,
    ALT_NO_END = 0x18,
    ALT_NOT_THE_CHIP = 0x19,
};

struct regs {
    uint32_t d0, d1, a0, a1;
};

uint32_t drv_init(void);
uint32_t drv_command(struct regs *r);

/* One byte more than announced, so that the buffer starts at an odd address. */
static uint8_t area[BUFFER_LENGTH + 1] __attribute__((aligned(4)));
static uint8_t in_job;
static uint8_t right_chip;

static volatile uint16_t *word_at(uint32_t offset) {
    return (volatile uint16_t *)offset;
}

static void read_mode(void) {
    *word_at(0) = 0xF0;
}

static void cycles(uint16_t code) {
    *word_at(0xAAA) = 0xAA;
    *word_at(0x554) = 0x55;
    *word_at(0xAAA) = code;
}

/* Waits until the word at offset shows bit 7 of want (DQ7); DQ5 set first is a failure,
 * unless DQ7 turned right in the same moment. 0 done, 1 failed, 2 no end within limit. */
static uint32_t settle(uint32_t offset, uint16_t want, uint32_t limit) {
    for (; limit != 0; limit--) {
        uint16_t status = *word_at(offset);
        if (!((status ^ want) & 0x80)) return 0;
        if (status & 0x20) {
            status = *word_at(offset);
            if (!((status ^ want) & 0x80)) return 0;
            read_mode();
            return 1;
        }
    }
    read_mode();
    return 2;
}

uint32_t drv_init(void) {
    *(volatile uint8_t *)0xFFFA21 = 0; /* SYPCR: no watchdog (it may be off already) */
    read_mode();
    cycles(0x90);
    uint16_t maker = *word_at(0), device = *word_at(2);
    read_mode();
    right_chip = maker == 0x0001 && device == 0x22AB;
    return right_chip ? 0 : ALT_NOT_THE_CHIP;
}

static uint32_t erase(void) {
    read_mode();
    cycles(0x80);
    cycles(0x10);
    uint32_t r = settle(0, 0xFFFF, 0x7FFFFFFF);
    if (r == 0 && *word_at(0) != 0xFFFF) r = 1;
    return r == 0 ? 0 : r == 1 ? ALT_ERASE_FAILED : ALT_NO_END;
}

/* The new value of the word at offset: the bytes of [start, end) from src, the others as the
 * flash holds them. The source is read a byte at a time (it may be odd). */
static uint16_t new_word(uint32_t offset, uint32_t start, uint32_t end, const uint8_t *src) {
    uint16_t now = *word_at(offset);
    const volatile uint8_t *s = src;
    uint16_t high = offset >= start && offset < end ? s[offset - start] : (uint16_t)(now >> 8);
    uint16_t low =
        offset + 1 >= start && offset + 1 < end ? s[offset + 1 - start] : (uint16_t)(now & 0xFF);
    return (uint16_t)(high << 8 | low);
}

static uint32_t program(uint32_t count, uint32_t dest, uint32_t source) {
    uint32_t buffer = (uint32_t)(area + 1);
    if (count == 0) return 0;
    if (source < buffer || source - buffer > BUFFER_LENGTH ||
        count > BUFFER_LENGTH - (source - buffer))
        return ALT_NOT_IN_BUFFER;
    if (dest >= FLASH_SIZE || count > FLASH_SIZE - dest) return ALT_OUTSIDE;
    uint32_t end = dest + count;
    read_mode();
    for (uint32_t offset = dest & ~1u; offset < end; offset += 2) {
        uint16_t value = new_word(offset, dest, end, (const uint8_t *)source);
        if (*word_at(offset) == value) continue;
        cycles(0xA0);
        *word_at(offset) = value;
        uint32_t r = settle(offset, value, 1000000);
        if (r == 1) return ALT_PROGRAM_FAILED;
        if (r == 2) return ALT_NO_END;
        if (*word_at(offset) != value) return ALT_READS_BACK_WRONG;
    }
    return 0;
}

uint32_t drv_command(struct regs *r) {
    if (!right_chip) return ALT_NOT_THE_CHIP;
    switch (r->d0) {
        case 1:
            in_job = 1;
            r->d1 = BUFFER_LENGTH;
            r->a0 = (uint32_t)(area + 1);
            return 0;
        case 2:
            if (!in_job) return ALT_NO_JOB;
            in_job = 0;
            return 0;
        case 0x10:
            return in_job ? erase() : ALT_NO_JOB;
        case 0x21:
            return in_job ? program(r->d1, r->a0, r->a1) : ALT_NO_JOB;
        default:
            return ALT_UNKNOWN;
    }
}
