// The MC68332's internal RAM module (TPURAM; recalled from its user's manual, no manual at
// hand): 2 KiB of RAM that answers on a 2 KiB boundary once it is placed, and its two
// registers. A device of the board's bus (board_bus.cpp) with a reset of its own; it uses
// nothing of the board.
//
//   0xFFFB00 TRAMMCR  reset 0x0100: bit 15 STOP takes the array off the bus while set, bit 8
//                     RASP is stored.
//   0xFFFB04 TRAMBAR  bits 15-3 are address bits 23-11 of the array, bit 0 RAMDS reads 1 while
//                     it is disabled (after reset); written once after a reset, later writes
//                     are ignored.
// The array takes precedence over anything else at its address.
#pragma once
#include <array>
#include <cstdint>

namespace sim {

constexpr uint32_t kIramSize = 0x800;
constexpr uint32_t kIramMcr = 0xFFFB00;  // internal RAM module configuration register
constexpr uint32_t kIramBar = 0xFFFB04;  // internal RAM base address register

// The array with a 2 KiB margin on either side, so that the 4 KiB page of the CPU core's
// memory map that holds it is one piece of memory whichever half of the page it is.
struct IramStore {
    uint8_t below[kIramSize];
    std::array<uint8_t, kIramSize> bytes;
    uint8_t above[kIramSize];
};

class IramModule {
public:
    static constexpr uint32_t kRegsBase = kIramMcr, kRegsSize = kIramBar + 2 - kIramMcr;

    // The reset: the registers to their reset values, the array disabled (its bytes stay).
    void reset();

    bool enabled() const { return !(bar_ & 1) && !(mcr_ & kStop); }
    uint32_t base() const { return uint32_t(bar_ & 0xFFF8) << 8; }
    uint16_t mcr() const { return mcr_; }
    uint16_t bar() const { return bar_; }

    // A byte or an aligned word of the registers (in [kRegsBase, kRegsBase + kRegsSize));
    // false for a bus error. A write sets moved where the array may have gone on, off or
    // elsewhere (TRAMBAR's first write, a change of STOP).
    bool read_register(uint32_t adr, int size, uint32_t &value) const;
    bool write_register(uint32_t adr, int size, uint32_t value, bool &moved);

    IramStore store{};

private:
    static constexpr uint16_t kReset = 0x0100, kStop = 0x8000, kWritable = 0x8100;

    uint16_t mcr_ = kReset;
    uint16_t bar_ = 0x0001;  // RAMDS: disabled
    bool bar_written_ = false;
};

}  // namespace sim
