// The MC68332's system integration module (SIM), as far as the board models it: the module
// configuration (SIMCR), the clock synthesiser (SYNCR), the system protection (SYPCR with its
// software watchdog, and the service register SWSR) and the boot chip select (CSPAR0/1,
// CSBARBT, CSORBT) that gives the flash its wait states. A device of the board's bus
// (board_bus.cpp) with a reset of its own; it uses nothing of the board. (SIM is the chip's
// name for the module; the simulator's namespace sim is another thing.)
//
// No SIM manual was at hand: the registers, their bits, reset values and timings are the
// documented behaviour as far as we know it (recalled), not read from a data sheet.
//
//   0xFFFA00 SIMCR    reset 0x00CF. Bit 14 FRZSW: 0 (reset) lets the watchdog run on while
//                     FREEZE is asserted (background mode), 1 stops it meanwhile. Bit 6 MM
//                     (the module registers at 0xFFF000) reads 1 and cannot be cleared here.
//   0xFFFA04 SYNCR    reset 0x3F00 plus SLOCK: W (bit 15), X (bit 14), Y (bits 13-8) set the
//                     system clock to 32.768 kHz x 4 x (Y + 1) x 2^(2W + X): 8.39 MHz after
//                     reset, 16.78 MHz for example with X = 1 (0x7F00) or W = X = 1 and
//                     Y = 15 (0xCF00). A write relocks the VCO: the old rate stays for
//                     kVcoLockNs, then the new one holds. Bit 3 SLOCK (read only) reads 1 while
//                     the VCO is locked, 0 while it relocks.
//   0xFFFA21 SYPCR    a byte, written once after a reset (later writes are ignored). Bit 7 SWE
//                     enables the software watchdog, bit 6 SWP is its prescaler (by 512),
//                     bits 5-4 SWT its period, bit 3 HME, bit 2 BME (bus monitor, enabled at
//                     reset), bits 1-0 BMT. Reset: SWE = 1, SWP = the complement of MODCLK,
//                     SWT = 0, BME = 1: 0x84 with MODCLK high, 0xC4 with it low.
//                     The watchdog counts EXTAL: the 32.768 kHz crystal with MODCLK high, the
//                     board's 16.78 MHz external clock with it low. It times out after
//                     2^(9 + 2 SWT) of them, times 512 with SWP = 1, so its reset timeout is
//                     15.6 ms in both modes (2^9 crystal cycles, or 2^18 external ones).
//                     A timeout resets the MCU. The system clock itself is the synthesiser's
//                     in both modes here (the external clock mode's bypass is not modelled).
//   0xFFFA27 SWSR     service: 0x55 then 0xAA restarts the watchdog; reads 0.
//   0xFFFA44 CSPAR0   reset 0x3FFF; 0xFFFA46 CSPAR1 reset 0x03FF (pin assignment, stored)
//   0xFFFA48 CSBARBT  reset 0x0007 (base 0, block 1 MiB; stored: the flash stays at 0)
//   0xFFFA4A CSORBT   reset 0x7B70; bits 9-6 DSACK are the flash's wait states, 13 after
//                     reset (14 fast termination and 15 external DSACK count none here).
//   other addresses of 0xFFFA00-0xFFFA7F: stored, no effect on this board.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace sim {

constexpr uint32_t kIntegrationBase = 0xFFFA00, kIntegrationSize = 0x80;
constexpr uint32_t kSimcr = 0xFFFA00, kSyncr = 0xFFFA04, kSypcr = 0xFFFA21, kSwsr = 0xFFFA27;
constexpr uint32_t kCspar0 = 0xFFFA44, kCspar1 = 0xFFFA46, kCsbarbt = 0xFFFA48, kCsorbt = 0xFFFA4A;
constexpr uint32_t kReferenceHz = 32'768;          // the crystal (MODCLK high)
constexpr uint32_t kExternalClockHz = 16'777'216;  // the external clock (MODCLK low)
constexpr uint32_t kResetClockHz = 8'388'608;      // SYNCR's reset value: 32.768 kHz x 256
constexpr uint64_t kVcoLockNs = 5'000'000;         // "a few milliseconds" for the VCO to lock
constexpr uint16_t kSyncrReset = 0x3F00, kSlock = 0x0008;
constexpr uint8_t kSypcrSwe = 0x80, kSypcrSwp = 0x40;

class IntegrationModule {
public:
    // modclk: the MODCLK pin's level at reset (high on the usual board): the crystal drives
    // EXTAL, low an external clock.
    explicit IntegrationModule(bool modclk) : modclk_(modclk) { reset(0); }

    // The reset is released at now: every register to its reset value, the watchdog starts.
    void reset(uint64_t now);
    // Held in reset: the watchdog does not count until reset() releases it.
    void hold_in_reset() {
        in_reset_ = true;
        deadline_ = kNever;
    }

    static bool contains(uint32_t adr) { return adr - kIntegrationBase < kIntegrationSize; }
    // Accesses of 1 or 2 bytes (a word at an even address) at a 24-bit address in the module.
    uint32_t read(uint32_t adr, int size, uint64_t now) const;
    void write(uint32_t adr, int size, uint32_t value, uint64_t now);

    // The watchdog's timeout, if it runs (not disabled, not held by FREEZE with FRZSW set);
    // kNever otherwise.
    static constexpr uint64_t kNever = ~0ull;
    uint64_t watchdog_deadline() const { return deadline_; }
    // FREEZE asserted or negated at now (only matters with FRZSW set).
    void freeze(bool frozen, uint64_t now);
    uint8_t sypcr() const { return sypcr_; }
    uint64_t watchdog_timeout_ns() const;

    // The system clock: the rate at time t, and the last change (the rate after the VCO has
    // locked, and the time it does).
    uint32_t clock_hz(uint64_t t) const { return t >= change_at_ ? new_hz_ : old_hz_; }
    uint32_t final_clock_hz() const { return new_hz_; }
    uint64_t clock_change_at() const { return change_at_; }
    // The flash's wait states per bus cycle (the boot chip select's DSACK field).
    uint32_t flash_wait_states() const;

private:
    uint16_t word(uint32_t offset) const { return regs_[offset / 2]; }
    void write_word(uint32_t offset, uint16_t value, uint16_t mask, uint64_t now);
    void restart_watchdog(uint64_t now);
    void update_deadline();

    bool modclk_;
    std::array<uint16_t, kIntegrationSize / 2> regs_{};  // the plain registers
    uint8_t sypcr_ = 0;
    bool sypcr_written_ = false;
    bool swsr_armed_ = false;
    bool in_reset_ = false;
    uint64_t watchdog_start_ = 0;  // last restart
    uint64_t frozen_ns_ = 0;       // time held by FREEZE since then
    std::optional<uint64_t> frozen_since_;
    uint64_t deadline_ = kNever;
    uint32_t old_hz_ = kResetClockHz, new_hz_ = kResetClockHz;
    uint64_t change_at_ = 0;
};

}  // namespace sim
