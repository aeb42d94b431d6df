/* What the flash driver knows about its board and its flash chip.
 *
 * This board: an MC68332 (CPU32 core, 32.768 kHz crystal) with one
 * AM29F400B-class flash, bottom-boot, 512 KiB at address 0 on a 16-bit data bus (the chip's
 * BYTE# pin high: word mode). The driver runs from the MC68332's 2 KiB internal RAM, which
 * the programmer places at the driver's link address (flashdrv.ld).
 *
 * A board with another flash arrangement changes this file (and, for another RAM base, the
 * linker script):
 *  - FLASH_BASE, FLASH_SIZE: where the chip lies and how large it is. The range check of
 *    the program command follows them.
 *  - FLASH_CMD1, FLASH_CMD2: the unlock addresses as CPU byte addresses. In word mode the
 *    chip sees CPU address / 2, so its word addresses 0x555 and 0x2AA are 0xAAA and 0x554
 *    here. A chip in byte mode on an 8-bit bus uses 0xAAA and 0x555 with byte writes; such a
 *    board also changes flash_word_t to uint8_t, the word arithmetic of program_range
 *    (every byte is then a word of its own) and the device ID read (byte address 2).
 *  - FLASH_MANUFACTURER_ID, FLASH_DEVICE_ID: the autoselect identity the driver insists on
 *    at its first start (0x22AB bottom boot; the top-boot AM29F400BT reads 0x2223, and the
 *    other members of the family have IDs of their own).
 *  - The sector map does not matter to this driver, which erases the whole chip at once.
 *    A driver that erases sector by sector (to keep a boot sector, or to erase only what
 *    it programs) needs the chip's map: here 16 KiB, 8 KiB, 8 KiB, 32 KiB, then seven
 *    sectors of 64 KiB; the top-boot part has the small sectors at the end.
 *  - The time limits below: the chip's longest program and erase times from its data sheet,
 *    and the CPU clock. They only bound a wait for a chip that never answers; the chip
 *    itself reports an operation that exceeded its own limit with DQ5.
 *  - The watchdog, below.
 */
#ifndef FLASHDRV_BOARD_H
#define FLASHDRV_BOARD_H

#include <stdint.h>

#define FLASH_BASE 0x000000u
#define FLASH_SIZE 0x080000u /* 512 KiB */

/* One access of the chip's data bus. */
typedef uint16_t flash_word_t;

/* Unlock cycles: chip word addresses 0x555 and 0x2AA, as CPU byte offsets from FLASH_BASE. */
#define FLASH_CMD1 0xAAAu
#define FLASH_CMD2 0x554u

/* Command codes of the chip. */
#define FLASH_UNLOCK1 0xAAu     /* first unlock cycle, at FLASH_CMD1 */
#define FLASH_UNLOCK2 0x55u     /* second unlock cycle, at FLASH_CMD2 */
#define FLASH_AUTOSELECT 0x90u  /* third cycle: identity words readable */
#define FLASH_PROGRAM 0xA0u     /* third cycle: the next write programs one word */
#define FLASH_ERASE_SETUP 0x80u /* third cycle of an erase, then two unlock cycles */
#define FLASH_CHIP_ERASE 0x10u  /* sixth cycle: erase the whole chip */
#define FLASH_RESET 0xF0u       /* back to reading the array, at any address */

/* Autoselect, word mode: manufacturer at word 0, device at word 1 (CPU offsets 0 and 2). */
#define FLASH_MANUFACTURER_ID 0x0001u /* AMD */
#define FLASH_DEVICE_ID 0x22ABu       /* Am29F400B, bottom boot, word mode */
#define FLASH_ID_MANUFACTURER_AT 0x0u
#define FLASH_ID_DEVICE_AT 0x2u

/* Status bits, read at an address of the running operation. They are data bits 7 and 5,
 * the low byte of the 16-bit bus, which the CPU32 sees at the odd byte address. */
#define FLASH_DQ7 0x0080u /* complement of the written bit 7 until done (0 while erasing) */
#define FLASH_DQ6 0x0040u /* toggles on every read while an operation runs */
#define FLASH_DQ5 0x0020u /* the operation exceeded the chip's time limit: failed */

/* Time limits of the waits, in polls of the status word. A poll of the loop in chip_wait
 * takes about POLL_CLOCKS_MIN CPU clocks or more (a status read from the flash with its
 * wait states, the test of DQ7 and DQ5, the count and the branch; an estimate from the
 * CPU32's instruction times, taken low so that the limits come out long rather than short). */
#define CPU_CLOCK_HZ 16777216u /* 32.768 kHz crystal x 512: the driver sets SYNCR_FULL_SPEED */
#define POLL_CLOCKS_MIN 20u    /* with FLASH_WAIT_STATES it is some 20 to 25 */
#define POLLS_FOR_US(us) ((uint32_t)(((uint64_t)(us)*CPU_CLOCK_HZ) / (1000000u * POLL_CLOCKS_MIN)))

/* Word program: typically 12 us, a few hundred us at most by the data sheet (the simulated
 * board's slowest chip, KAVLO_SIM_FLASH_TIMES=max, takes 300 us). */
#define PROGRAM_WORD_LIMIT_US 10000u /* 10 ms */
/* Chip erase: typically about 8 s, several times that at most (64 s on the simulated board's
 * slowest chip); the driver gives it 120 s, well inside the programmer's own 10 minutes for
 * an erase. */
#define CHIP_ERASE_LIMIT_US 120000000u

/* The MC68332's software watchdog (as far as we know the system integration module; no
 * manual was at hand): it runs from every reset, about 15.6 ms with either level of MODCLK,
 * and resets the CPU when nobody services it. SYPCR can be written once after each reset; a
 * write with SWE (bit 7) clear turns the watchdog off. A board taken over in background mode
 * right at its reset never ran its own start-up code. kavlo turns the watchdog off right
 * after the start, before it loads the driver, as debug hosts for this chip do; then this
 * driver's write is ignored, which is harmless. But a host may leave the watchdog on, and a
 * chip erase (8 s typically, more on a slow chip) outlasts it: so the driver's first act is
 * that one write of SYPCR all the same (0x00: watchdog off, bus monitor off). A driver that
 * keeps the watchdog on instead must service it (0x55, then 0xAA, to SWSR) within every
 * timeout, in its erase and program loops too. */
#define DISABLE_WATCHDOG 1
#define SIM_SYPCR 0xFFFA21u

/* The clock and the flash's bus cycles (the same recalled knowledge of the SIM). After reset
 * the synthesiser runs the CPU at 8.39 MHz (SYNCR 0x3F00) and the boot chip select, which
 * answers for the flash, inserts 13 wait states into every access. The driver spends most of
 * its time in flash accesses (the unlock cycles and the status polls of every word), so it
 * first raises the clock to 16.78 MHz (X = 1, Y = 63: 32.768 kHz x 4 x 64 x 2) and waits for
 * the synthesiser to lock (SLOCK, bit 3; a few ms, bounded by SYNCR_LOCK_POLLS), then gives
 * the boot chip select FLASH_WAIT_STATES (CSORBT bits 9-6). One wait state makes a bus cycle
 * of four clocks (238 ns at 16.78 MHz), by our estimate room for the family's 55 to 90 ns
 * grades; a board with a slower part (120 ns or more) sets 2 or more. The time limits above are in
 * polls at the raised clock; should the synthesiser not lock, the CPU stays at the lower
 * clock and the limits come out twice as long, never shorter. */
#define RAISE_CLOCK 1
#define SIM_SYNCR 0xFFFA04u
#define SYNCR_FULL_SPEED 0x7F00u
#define SYNCR_SLOCK 0x0008u
#define SYNCR_LOCK_POLLS 100000u
#define SIM_CSORBT 0xFFFA4Au
#define CSORBT_DSACK 0x03C0u
#define FLASH_WAIT_STATES 1u

#endif
