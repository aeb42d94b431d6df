// Ports chosen as "ftdi[:QUALIFIERS]" (KAVLO_LPT1, KAVLO_LPT2) are a USB cable, reached at the
// level of the interface driver's operations instead of the port's registers: a register
// view would cost a USB round trip per bit. lpt_base opens and claims the cable as it opens a
// parallel port (one line on stderr and 0 when it cannot); these operations take its value.
// A cable that was unplugged or stopped answering is lost: its line is on stderr once (see
// lpt_link_lost_report), and every operation after it fails.
#pragma once
#include <cstdint>

// The lines as the cable reads them.
constexpr uint8_t LPT_LINK_DSO = 0x04;     // DSO, the bit from the target
constexpr uint8_t LPT_LINK_RESET = 0x10;   // reset asserted (as driven)
constexpr uint8_t LPT_LINK_FREEZE = 0x20;  // 1 in background mode
constexpr uint8_t LPT_LINK_POWER = 0x40;   // target powered
constexpr uint8_t LPT_LINK_NOPLUG = 0x80;  // 1: the plug is not on a target

// Whether the port of base is a USB link.
bool lpt_is_link(uint16_t base);
// Exchanges count frames: answers[i] the 17 bits (status bit 16) the target sent in frame i,
// lines[i] the lines read within it. With step_last the last frame's closing clock edge also
// activates the step line. Returns the frames exchanged: count, or fewer after a USB error.
uint32_t lpt_link_frames(uint16_t base, const uint16_t *words, uint32_t count, bool step_last,
                         uint32_t *answers, uint8_t *lines);
// The lines now; false after a USB error.
bool lpt_link_lines(uint16_t base, uint8_t *lines);
// BKPT/DSCLK asserted (low) or released, reset released, step line inactive.
bool lpt_link_break(uint16_t base, bool asserted);
// A reset pulse of us microseconds with BKPT asserted before and during it; RESET is released
// with BKPT still asserted, and BKPT stays asserted (DSCLK low) until a frame or
// lpt_link_break releases it, so that the target's SIM finds it at the end of its reset
// stretch and enables background mode.
bool lpt_link_reset(uint16_t base, uint32_t us);
// Waits on the cable for FREEZE (one transfer, whatever the wait), at most limit_us on the
// cable's clock; each_slice (may be null) is called about every millisecond while it waits. 1:
// FREEZE came (lines: the lines then), 0: the time ran out (the cable has been set up again), -1: a
// USB error.
// With count (at most 160) frames, they go out behind the wait in the same transfer and run
// as soon as FREEZE comes (answers and frame_lines as lpt_link_frames gives them, valid on 1).
int lpt_link_wait_freeze(uint16_t base, uint64_t limit_us, void (*each_slice)(), uint8_t *lines,
                         const uint16_t *words = nullptr, uint32_t count = 0,
                         uint32_t *answers = nullptr, uint8_t *frame_lines = nullptr);
// count bit times with DSI from bit 23 of shift, DSO shifted into its low bit before each
// clock (24 bits kept), as the parallel port's bit loop does; lines: before the first bit.
bool lpt_link_clock_bits(uint16_t base, uint16_t count, uint32_t *shift, uint8_t *lines);
// Whether the link is lost for good (unplugged, or the engine no longer answers).
bool lpt_link_lost(uint16_t base);
// The one line on stderr for a lost link: what was interrupted, and a note for the user.
void lpt_link_lost_report(uint16_t base, const char *interrupted, const char *note);

// Lists the USB debug cables that KAVLO_LPTn=ftdi would take, one call of line per cable:
// VID:PID, serial, product string, USB location, and whether it is free, in use or not
// permitted, with the qualifier that picks it. Returns how many, or -1 when USB cannot be
// enumerated (error receives why).
int lpt_link_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
                    uint32_t error_size);

// For the benchmarks: transfers, round trips and bytes of the link so far (the model counts
// them; a real cable reports zeros).
struct LptLinkCounts {
    uint64_t transfers, round_trips, bytes_out, bytes_in;
};
LptLinkCounts lpt_link_counts(uint16_t base);
