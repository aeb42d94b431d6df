// An AM29F400B-class NOR flash: 4 Mbit, here in word mode on the board's 16-bit bus, with the
// command set of its data sheet. A device of the board's bus with a reset (RESET#) of its
// own; it uses nothing of the board.
//
// Addresses are the chip's word addresses (the CPU's byte address divided by 2); every bus
// cycle is a 16-bit read or write. Commands are decoded on A10..A0 and DQ7..DQ0 (the upper
// address and data bits are "don't care" for command cycles):
//
//   (any, F0)                                         reset to reading the array
//   (555, AA) (2AA, 55) (555, 90)                     autoselect: word 0 manufacturer 0x0001,
//                                                     word 1 device, word 2 of a sector its
//                                                     protection (0: not protected)
//   (555, AA) (2AA, 55) (555, A0) (adr, data)         program one word
//   (555, AA) (2AA, 55) (555, 80) (555, AA) (2AA, 55) (555, 10)   chip erase
//   ... the same five cycles, then (sector, 30)       sector erase; more (sector, 30) cycles
//                                                     may follow within the erase timeout
//   (any, B0)                                         erase suspend, during a sector erase
//   (any, 30)                                         erase resume
//
// A cycle that does not fit the sequence sends the chip back to reading the array (or, with an
// erase suspended, to the erase-suspend read). Only the reset command leaves autoselect, which
// decodes A0, A1 and A6 alone (and the sector address for the protection word): A6 A1 A0 =
// 000 manufacturer, 001 device, 010 protection; the other combinations, which the data sheet
// leaves undefined, read 0. While an embedded program or erase runs, reads at any address
// return status instead of data:
//   DQ7  the complement of bit 7 of the word being programmed, 0 during an erase; the true
//        data once the operation is over (the chip then reads the array again)
//   DQ6  toggles on every read
//   DQ5  1 when the operation exceeded its time limit: the chip's way of reporting failure,
//        also for a program that would need a 0 turned back into a 1 (a chip may end such a
//        program as a success too, the bit still 0: FlashChipFaults::no_dq5). The chip then
//        stays in that state until it gets the reset command.
//   DQ3  sector erase timer: 0 while more sectors may still be added, 1 once erasing began
//   DQ2  toggles on every read of a sector selected for erasure (all of them in a chip
//        erase), and stands still on reads of the others; 0 during a program
//   DQ15..DQ8 and the other bits read 0 (the data sheet leaves them open)
// Writes during an embedded operation are ignored, the reset command included; the one
// exception is erase suspend during a sector erase (a chip erase ignores it too). The erase
// stops within the suspend latency (its status shows until then; during the sector erase
// timeout it suspends at once), and then reads of sectors that are not being erased return
// the array, reads of the erasing ones status with DQ7 1, DQ6 standing still and DQ2
// toggling. In the suspend the chip takes the program command for the other sectors (a
// program into an erasing sector fails with DQ5), autoselect, and erase resume; the
// reset command returns a failed program and autoselect to the erase-suspend read.
//
// The RESET# pin (reset()) ends whatever runs, the chip reads the array again; an operation
// cut short leaves the words it was changing as they were (the data sheet calls them
// undefined).
//
// Recalled: DQ2, erase suspend and resume, the decoding of autoselect on A0, A1 and A6 and
// its end by the reset command alone, the choice of a program of a 0 into 1 between DQ5 and
// an apparent success, and what RESET# does are the documented behaviour as far as we know
// it (no data sheet was at hand); so are the 20 us of the suspend latency, and how the chip
// answers a program into a suspended sector (conservatively: it fails).
//
// Only an erase turns a 0 into a 1. The chip's times come from its creator (the data sheet's
// typical ones by default, FlashTimes::maximum() for the slowest chip); time is passed in with
// every access, in nanoseconds.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint16_t kFlashManufacturer = 0x0001;
constexpr uint16_t kFlashDeviceBottom = 0x22AB;
constexpr uint16_t kFlashDeviceTop = 0x2223;

struct FlashTimes {
    uint64_t program_word_ns = 12'000;         // typical word program time
    uint64_t program_limit_ns = 300'000;       // a program still not done then fails (DQ5)
    uint64_t sector_erase_ns = 1'000'000'000;  // typical, per sector
    uint64_t chip_erase_ns = 8'000'000'000;    // typical
    uint64_t erase_timeout_ns = 50'000;        // window for further sector erase commands
    uint64_t suspend_ns = 20'000;              // an erase suspend takes effect (recalled)

    // The data sheet's maxima give the slowest chip: "several times the typical ones". The
    // factors chosen here: a word program takes up to 25 times its typical time, 300 us, which
    // is the time limit at which this chip gives a program up with DQ5; an erase up to 8
    // times its typical time (8 s a sector, 64 s the chip).
    static constexpr uint64_t kMaxProgramFactor = 25;
    static constexpr uint64_t kMaxEraseFactor = 8;
    static FlashTimes maximum(const FlashTimes &typical);
};

struct FlashChipFaults {
    bool top_boot = false;          // the top-boot part: another device ID
    bool erase_fails = false;       // every erase ends with DQ5
    std::optional<uint32_t> stuck;  // this byte (CPU byte offset) is a weak cell:
                                    // it programs, and the chip reports success,
                                    // but 100 us later it reads erased again
    bool no_dq5 = false;            // a program that needs a 0 turned into 1 ends in its
                                    // usual time as if it succeeded, the bit still 0 (the
                                    // data sheet allows either ending)
};

class FlashChip {
public:
    explicit FlashChip(const FlashTimes &times = {}, const FlashChipFaults &faults = {});

    uint16_t read(uint32_t word_adr, uint64_t now_ns);
    void write(uint32_t word_adr, uint16_t data, uint64_t now_ns);

    // The array as bytes in CPU order (big-endian words), for KAVLO_SIM_FLASH and tests.
    std::array<uint8_t, kFlashSize> &array() { return array_; }
    const std::array<uint8_t, kFlashSize> &array() const { return array_; }

    // The RESET# pin asserted: back to reading the array, whatever ran is cut short.
    void reset(uint64_t now_ns);

    // True while reads return the array itself (no command in progress or pending status).
    bool reads_array(uint64_t now_ns);
    // Counts every change of the array, so a copy of it can tell when to refresh.
    uint64_t generation() const { return generation_; }

    // The sectors of the chip's map, as (first byte offset, size).
    struct Sector {
        uint32_t offset, size;
    };
    const std::vector<Sector> &sectors() const { return sectors_; }

private:
    enum class Mode {
        Read,
        Unlock1,
        Unlock2,
        Autoselect,
        ProgramSetup,
        EraseSetup1,
        EraseSetup2,
        EraseSetup3,
        SectorWindow,
        Busy,
        Failed,
        Suspended  // erase-suspend read
    };
    enum class Op { None, Program, Erase };

    void finish(uint64_t now_ns);
    void start_erase(uint64_t now_ns);
    Mode reading() const { return suspended_ ? Mode::Suspended : Mode::Read; }
    uint16_t erase_status(uint32_t word_adr);
    void set_word(uint32_t word_adr, uint16_t value);
    uint16_t word(uint32_t word_adr) const;
    int sector_of(uint32_t word_adr) const;

    FlashTimes times_;
    FlashChipFaults faults_;
    std::array<uint8_t, kFlashSize> array_;
    std::vector<Sector> sectors_;
    uint64_t generation_ = 0;

    Mode mode_ = Mode::Read;
    Op op_ = Op::None;
    uint64_t done_at_ = 0;     // Busy: when the operation ends
    uint64_t window_end_ = 0;  // SectorWindow: when erasing starts
    bool fails_ = false;       // the operation in progress ends in DQ5
    uint32_t program_adr_ = 0;
    uint16_t program_data_ = 0;
    std::vector<bool> erase_sectors_;
    bool chip_erase_ = false;             // the erase in progress is a chip erase
    bool suspended_ = false;              // an erase is suspended
    std::optional<uint64_t> suspend_at_;  // Busy: a suspend takes effect then
    uint64_t erase_left_ns_ = 0;          // suspended: what the erase still needs
    bool toggle_ = false;                 // DQ6
    bool toggle2_ = false;                // DQ2
    bool leaking_ = false;                // the weak cell holds a programmed value until leaked_at_
    uint64_t leaked_at_ = 0;
};

}  // namespace sim
