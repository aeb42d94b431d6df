// The flash chip model against the command sequences of its data sheet: (word address, data)
// cycles, then what reads at given times return.
#include "flash_chip.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::FlashChip;

constexpr uint64_t us = 1000;  // nanoseconds

// One step of a row in the table below. Times are absolute on the chip's clock, not delays since
// the step before, and the model works out its state from the time passed with the access.
struct Cycle {
    // Toggles and Still: a read whose masked bits differ from the read before, or do not.
    // Reset: the RESET# pin pulsed.
    enum Kind { Write, Read, Toggles, Still, Reset } kind;
    uint32_t adr;            // word address
    uint16_t data;           // written, or expected from the read
    uint16_t mask = 0xFFFF;  // bits of a read that are compared
    uint64_t at = 0;         // time of the cycle, ns
};

Cycle W(uint32_t adr, uint16_t data, uint64_t at = 0) {
    return {Cycle::Write, adr, data, 0xFFFF, at};
}
// The mask comes after the time, so a read that compares only status bits has to give its time as
// well.
Cycle R(uint32_t adr, uint16_t data, uint64_t at = 0, uint16_t mask = 0xFFFF) {
    return {Cycle::Read, adr, data, mask, at};
}
// Passes only if all the bits of the mask differ from the read before, whatever address that read
// had; a row therefore places a read ahead of its first T or S.
Cycle T(uint32_t adr, uint16_t mask, uint64_t at = 0) {
    return {Cycle::Toggles, adr, 0, mask, at};
}
Cycle S(uint32_t adr, uint16_t mask, uint64_t at = 0) {
    return {Cycle::Still, adr, 0, mask, at};
}
// A pulse on the pin is no bus cycle, so only the time counts.
Cycle X(uint64_t at) {
    return {Cycle::Reset, 0, 0, 0, at};
}

// The unlock cycles and the commands, in word addresses.
std::vector<Cycle> command(uint16_t code, uint64_t at = 0) {
    // The three cycles may share one time because the model takes them in the order of the calls.
    // A program still needs its (address, data) cycle after this; a chip erase is command(0x80)
    // followed by command(0x10).
    return {W(0x555, 0xAA, at), W(0x2AA, 0x55, at), W(0x555, code, at)};
}
// The left side is taken by value, so it can be extended and returned. A braced list cannot be an
// operand of +, which is why the rows spell out std::vector<Cycle>.
std::vector<Cycle> operator+(std::vector<Cycle> a, const std::vector<Cycle> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char *name;
    std::vector<Cycle> cycles;
};

TEST(FlashChip, DataSheetSequences) {
    // Status bits as the rows use them: DQ7 is the complement of the data's bit 7 in a program and
    // 0 in an erase, DQ6 toggles while the chip is busy, DQ5 reports a failure, DQ3 tells that
    // erasing has begun, and DQ2 toggles for sectors being erased.
    constexpr uint16_t DQ7 = 0x80, DQ6 = 0x40, DQ5 = 0x20, DQ3 = 0x08, DQ2 = 0x04;
    // The five cycles before a sector's (sector, 30), and a sector erase of the sector with
    // the word address adr.
    auto erase_setup = [](uint64_t at) {
        // Ends after the second unlock, so the caller's sixth cycle decides what is erased:
        // (0x555, 0x10) the whole chip, (sector, 0x30) one sector.
        return command(0x80, at) + std::vector<Cycle>{W(0x555, 0xAA, at), W(0x2AA, 0x55, at)};
    };
    // The erase proper begins 50 us after the last sector cycle, when the window for more sectors
    // closes: started at 40 us, it runs from 90 us and, at 1000 us a sector, to 1090 us.
    auto sector_erase = [&](uint32_t adr, uint64_t at) {
        return erase_setup(at) + std::vector<Cycle>{W(adr, 0x30, at)};
    };
    // The end times of the suspended erases follow from the time held. Due at 1090 us and
    // suspended from 220 us (20 us after the command) to 300 us, an erase ends 80 us later, at
    // 1170 us. A suspend inside the window takes effect at once, and the resume then starts the
    // whole sector time without the rest of the window: resumed at 100 us, it ends at 1100 us.
    // Word addresses count 16 bits, so sector 0 (16 KiB) ends at 0x1FFF and the first 64 KiB
    // sector starts at 0x8000.
    const Case cases[] = {
        {"erased array reads 0xFFFF", {R(0, 0xFFFF), R(0x3FFFF, 0xFFFF)}},
        {"autoselect: manufacturer, device, protection; reset back to the array",
         command(0x90) + std::vector<Cycle>{R(0, 0x0001), R(1, 0x22AB), R(0x2002, 0x0000),
                                            W(0, 0xF0), R(1, 0xFFFF)}},
        {"autoselect decodes A0, A1 and A6 alone: A6 set reads no code",
         command(0x90) + std::vector<Cycle>{R(0x100, 0x0001), R(0x3F001, 0x22AB), R(0x8002, 0),
                                            R(0x40, 0), R(0x41, 0), R(3, 0), R(0x80, 0x0001)}},
        {"only the reset command leaves autoselect: program and erase commands do nothing",
         command(0x90) + command(0xA0) +
             std::vector<Cycle>{W(0x100, 0x0000), R(0x100, 0x0001, 1 * us), W(0x77, 0x00)} +
             command(0x80, 2 * us) + command(0x10, 2 * us) +
             std::vector<Cycle>{R(0x101, 0x22AB, 5000 * us), W(0, 0xF0, 5000 * us),
                                R(0x100, 0xFFFF, 5001 * us), R(0x101, 0xFFFF, 5001 * us)}},
        {"autoselect with the upper address bits set (don't care)",
         std::vector<Cycle>{W(0x10555, 0xAA), W(0x3F2AA, 0x55), W(0x555, 0x90), R(0, 0x0001)}},
        {"a cycle that does not fit sends the chip back to reading the array",
         std::vector<Cycle>{W(0x555, 0xAA), W(0x2AA, 0x54), W(0x555, 0x90), R(1, 0xFFFF)}},
        {"program a word: DQ7 complemented and DQ6 toggling while busy, then the data",
         command(0xA0) +
             std::vector<Cycle>{W(0x100, 0x1234, 0), R(0x100, DQ7 | DQ6, 1 * us, 0x00FF),
                                R(0x100, DQ7, 2 * us, 0x00FF), R(0x100, 0x1234, 13 * us)}},
        {"status at any address while programming",
         command(0xA0) +
             std::vector<Cycle>{W(0x100, 0x0080), R(0x7000, 0x0000, 1 * us, DQ7 | DQ5)}},
        {"program needing a 0 turned back into 1 fails with DQ5 and stays failed until reset",
         command(0xA0) + std::vector<Cycle>{W(0x200, 0x00FF)} + command(0xA0, 20 * us) +
             std::vector<Cycle>{W(0x200, 0x0F0F, 20 * us), R(0x200, DQ5, 1000 * us, DQ5),
                                R(0x200, DQ5, 2000 * us, DQ5), W(0x555, 0xAA, 2000 * us),
                                R(0x200, DQ5, 2001 * us, DQ5), W(0, 0xF0, 2002 * us),
                                R(0x200, 0x000F, 2003 * us)}},
        {"writes during an embedded operation are ignored, reset included",
         command(0xA0) + std::vector<Cycle>{W(0x300, 0x5555), W(0, 0xF0, 1 * us),
                                            W(0x300, 0x0000, 2 * us), R(0x300, 0x5555, 20 * us)}},
        {"chip erase: DQ7 0, DQ3 1 while busy, then everything erased",
         command(0xA0) + std::vector<Cycle>{W(0x40000 - 1, 0x0000)} + command(0x80, 20 * us) +
             command(0x10, 20 * us) +
             std::vector<Cycle>{R(5, DQ3, 30 * us, DQ7 | DQ3), R(0x3FFFF, DQ3, 40 * us, DQ7 | DQ3),
                                R(0x3FFFF, 0xFFFF, 20 * us + 5000 * us)}},
        {"sector erase: DQ3 0 within the timeout, more sectors may be added, only they erase",
         command(0xA0) + std::vector<Cycle>{W(0x1000, 0x0000)} + command(0xA0, 20 * us) +
             std::vector<Cycle>{W(0x3000, 0x0000, 20 * us), W(0x8000, 0x0000, 20 * us)} +
             command(0x80, 40 * us) +
             std::vector<Cycle>{W(0x555, 0xAA, 40 * us), W(0x2AA, 0x55, 40 * us),
                                W(0x1000, 0x30, 40 * us),    // sector 0 (16 KiB)
                                R(0, 0x0000, 50 * us, DQ3),  // still taking sectors
                                W(0x8000, 0x30, 60 * us),    // the first 64 KiB sector
                                R(0, DQ3, 200 * us, DQ3),    // erasing
                                R(0x1000, 0xFFFF, 3000 * us), R(0x8000, 0xFFFF, 3000 * us),
                                R(0x3000, 0x0000, 3000 * us)}},  // the second 8 KiB sector
        {"DQ2 toggles on reads of the sector being erased, stands still on the others",
         sector_erase(0x1000, 0) +
             std::vector<Cycle>{R(0, 0, 1 * us, DQ3), T(0x1FFF, DQ2, 1 * us), T(0x10, DQ2, 1 * us),
                                S(0x8000, DQ2, 1 * us), S(0x9000, DQ2, 1 * us),
                                T(0x20, DQ2, 1 * us),
                                R(0x20, DQ3, 100 * us, DQ3), T(0x20, DQ2, 100 * us),
                                S(0x8000, DQ2, 100 * us), S(0x3FFFF, DQ2, 100 * us),
                                T(0x1000, DQ2, 100 * us), T(0x1000, DQ2 | DQ6, 100 * us)}},
        {"DQ2 toggles everywhere in a chip erase, reads 0 in a program",
         erase_setup(0) +
             std::vector<Cycle>{W(0x555, 0x10), R(0, 0, 1 * us, 0), T(0, DQ2), T(0x8000, DQ2),
                                T(0x3FFFF, DQ2)} +
             std::vector<Cycle>{X(2 * us)} + command(0xA0, 3 * us) +
             std::vector<Cycle>{W(0x100, 0x0000, 3 * us), R(0x100, 0, 4 * us, DQ2),
                                R(0x100, 0, 4 * us, DQ2)}},
        {"erase suspend: status until it takes effect, then the array outside the erasing "
         "sector and status in it; resume finishes the erase later by the time suspended",
         command(0xA0) + std::vector<Cycle>{W(0x8000, 0x1234)} + command(0xA0, 20 * us) +
             std::vector<Cycle>{W(0x10, 0x0000, 20 * us)} +
             sector_erase(0x1000, 40 * us) +  // erases from 90 us to 1090 us
             std::vector<Cycle>{W(0, 0xB0, 200 * us), R(0x8000, DQ3, 219 * us, DQ7 | DQ3),
                                T(0x8000, DQ6, 219 * us),     // suspended at 220 us
                                R(0x8000, 0x1234, 220 * us),  // another sector
                                R(0x10, DQ7 | DQ3, 221 * us, 0x00FF & ~(DQ6 | DQ2)),
                                S(0x10, DQ6, 221 * us), T(0x10, DQ2, 221 * us),
                                S(0x11, DQ6 | DQ5, 250 * us), W(0x10, 0x30, 300 * us),  // resume
                                R(0x10, 0, 1169 * us, DQ7), T(0x10, DQ6, 1169 * us),
                                R(0x10, 0xFFFF, 1170 * us), R(0x8000, 0x1234, 1170 * us)}},
        {"erase suspend within the sector erase timeout suspends at once",
         sector_erase(0x8000, 0) +
             std::vector<Cycle>{W(0x5, 0xB0, 10 * us), R(0x10, 0xFFFF, 11 * us),
                                R(0x8000, DQ7, 11 * us, DQ7 | DQ5), W(0x8000, 0x30, 100 * us),
                                R(0x8000, 0, 1099 * us, DQ7), R(0x8000, 0xFFFF, 1100 * us)}},
        {"programming in the suspend: other sectors program, the erasing one fails with DQ5; "
         "reset returns to the suspend",
         sector_erase(0x1000, 0) + std::vector<Cycle>{W(0, 0xB0, 100 * us)} +
             command(0xA0, 130 * us) +
             std::vector<Cycle>{W(0x8000, 0x5678, 130 * us), R(0x8000, DQ7, 131 * us, DQ7 | DQ5),
                                T(0x8000, DQ6, 131 * us), R(0x8000, 0x5678, 150 * us),
                                R(0x10, DQ7, 151 * us, DQ7 | DQ5)} +
             command(0xA0, 160 * us) +
             std::vector<Cycle>{W(0x10, 0x0000, 160 * us), R(0x10, DQ5, 500 * us, DQ5),
                                W(0, 0xF0, 510 * us), R(0x10, DQ7, 511 * us, DQ7 | DQ5),
                                R(0x8000, 0x5678, 512 * us), W(0, 0x30, 600 * us),
                                R(0x10, 0xFFFF, 1650 * us), R(0x8000, 0x5678, 1650 * us)}},
        {"autoselect in the suspend, and the reset command back to the suspend",
         sector_erase(0x1000, 0) + std::vector<Cycle>{W(0, 0xB0, 100 * us)} +
             command(0x90, 130 * us) +
             std::vector<Cycle>{R(1, 0x22AB, 131 * us), R(0x8001, 0x22AB, 131 * us),
                                W(0, 0xF0, 132 * us), R(0x10, DQ7, 133 * us, DQ7 | DQ5),
                                R(0x8001, 0xFFFF, 134 * us)}},
        {"a chip erase ignores the suspend",
         erase_setup(0) + std::vector<Cycle>{W(0x555, 0x10), W(0, 0xB0, 10 * us),
                                             R(0x8000, DQ3, 100 * us, DQ7 | DQ3),
                                             T(0x8000, DQ6, 100 * us),
                                             R(0x8000, 0xFFFF, 2000 * us)}},
        {"RESET# ends a program: the word stays as it was, the chip reads the array",
         command(0xA0) + std::vector<Cycle>{W(0x100, 0x0000), X(5 * us), R(0x100, 0xFFFF, 6 * us),
                                            R(0x100, 0xFFFF, 100 * us), W(0x101, 0x0000, 100 * us),
                                            R(0x101, 0xFFFF, 200 * us)}},
        {"RESET# ends autoselect, and a suspended erase for good",
         command(0xA0) + std::vector<Cycle>{W(0x10, 0x0000), R(0x10, 0x0000, 20 * us)} +
             command(0x90, 30 * us) + std::vector<Cycle>{X(31 * us), R(1, 0xFFFF, 32 * us)} +
             sector_erase(0x10, 40 * us) +
             std::vector<Cycle>{W(0, 0xB0, 50 * us), X(60 * us), R(0x10, 0x0000, 61 * us),
                                W(0, 0x30, 70 * us), R(0x10, 0x0000, 5000 * us)}},
        {"an erase does not start without its six cycles",
         command(0xA0) + std::vector<Cycle>{W(0x10, 0x0000)} + command(0x80, 20 * us) +
             std::vector<Cycle>{W(0x555, 0x10, 20 * us), R(0x10, 0x0000, 5000 * us)}},
    };
    for (const Case &c : cases) {
        // The times in the rows depend on these two values; the other times stay at their
        // defaults, with which a word is programmed within 13 us. A new chip for each row starts
        // erased and reading the array, so rows do not affect one another.
        sim::FlashTimes times;
        times.chip_erase_ns = 2000 * us;
        times.sector_erase_ns = 1000 * us;
        FlashChip chip(times);
        // Counts writes and resets too, from 1, so the number in a failure message is the position
        // in the joined list; each command() takes up three.
        int n = 0;
        // Writes and resets leave it alone, so Toggles and Still look back across them to the last
        // read.
        uint16_t before = 0;  // the previous read
        for (const Cycle &cy : c.cycles) {
            ++n;
            if (cy.kind == Cycle::Write) {
                chip.write(cy.adr, cy.data, cy.at);
                continue;
            }
            if (cy.kind == Cycle::Reset) {
                chip.reset(cy.at);
                continue;
            }
            // Read exactly once per cycle: a read of the status itself flips the toggle bits, and
            // a second one would flip them back.
            uint16_t got = chip.read(cy.adr, cy.at);
            // For Toggles the XOR must equal the whole mask, for Still it must be 0. With mask
            // 0x40, 0x48 after 0x08 gives 0x40: toggled.
            if (cy.kind == Cycle::Read)
                EXPECT_EQ(got & cy.mask, cy.data & cy.mask)
                    << c.name << ", cycle " << n << std::hex << ": read 0x" << got;
            else
                EXPECT_EQ((got ^ before) & cy.mask, cy.kind == Cycle::Toggles ? cy.mask : 0)
                    << c.name << ", cycle " << n << std::hex << ": read 0x" << got << " after 0x"
                    << before;
            before = got;
        }
    }
}

TEST(FlashChip, MaximumTimes) {
    // typ is declared first because the initializer of max uses it. The 50 us window for more
    // sectors belongs to the command protocol and must not be stretched with the slow chip's
    // times.
    const sim::FlashTimes typ, max = sim::FlashTimes::maximum(typ);
    EXPECT_EQ(max.program_word_ns, 300 * us);
    EXPECT_EQ(max.program_limit_ns, 300 * us);
    EXPECT_EQ(max.sector_erase_ns, 8'000'000 * us);
    EXPECT_EQ(max.chip_erase_ns, 64'000'000 * us);
    EXPECT_EQ(max.erase_timeout_ns, typ.erase_timeout_ns);
    // Shows that the maximum follows the typical time given instead of being a fixed value: 20 ms
    // becomes 160 ms, eight times as much, so a shortened erase stays short.
    sim::FlashTimes fast;  // a typical erase set short, as KAVLO_SIM_ERASE_MS does
    fast.sector_erase_ns = fast.chip_erase_ns = 20'000 * us;
    EXPECT_EQ(sim::FlashTimes::maximum(fast).chip_erase_ns, 160'000 * us);

    // The slow chip: a word programs in 300 us, a sector erases in 8 s.
    FlashChip chip(max);
    // The first element names std::pair so that the list's type can be deduced. The values are
    // unsigned there, hence the cast to the 16 bits of the data bus.
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
        chip.write(a, uint16_t(d), 0);
    chip.write(7, 0x0000, 0);
    // Bit 7 of the data is 0, so DQ7 reads 1 while the program runs. At exactly 300 us the
    // operation counts as finished and the word itself is read.
    EXPECT_EQ(chip.read(7, 299 * us) & 0x80, 0x80);
    EXPECT_EQ(chip.read(7, 300 * us), 0x0000);
    for (auto [a, d] : {std::pair{0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x555u, 0x80u},
                        {0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x7u, 0x30u}})
        chip.write(a, uint16_t(d), 400 * us);
    // The commands are given at 400 us, and 50 us of window follow before the 8 s begin.
    uint64_t end = 450 * us + 8'000'000 * us;  // the window, then the sector
    // One nanosecond before the end the chip still gives status: DQ7 is 0 for an erase and DQ3 is
    // 1 for one that has begun, so the mask 0x88 leaves 0x08. At end itself the erased word
    // appears.
    EXPECT_EQ(chip.read(7, end - 1) & 0x88, 0x08);
    EXPECT_EQ(chip.read(7, end), 0xFFFF);
}

TEST(FlashChip, DQ6TogglesOnEveryReadAndStandsStillWhenDone) {
    FlashChip chip;
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
        chip.write(a, uint16_t(d), 0);
    chip.write(7, 0x00FF, 0);
    uint16_t before = chip.read(7, 1 * us);
    // The reads share one time, so a toggle can only come from the read itself and not from the
    // clock.
    for (int i = 0; i < 5; i++) {
        uint16_t now = chip.read(7, 2 * us);
        EXPECT_NE((now ^ before) & 0x40, 0) << i;
        before = now;
    }
    // Bit 6 of 0x00FF is 1 and stays so over two reads: it is data now, no longer status.
    EXPECT_EQ(chip.read(7, 13 * us), 0x00FF);
    EXPECT_EQ(chip.read(7, 14 * us), 0x00FF);
}

TEST(FlashChip, FaultsOfTheBoard) {
    // A chip with the sector order turned round: it reports the other device code, and its 16 KiB
    // sector is the last one instead of the first.
    sim::FlashChipFaults top;
    top.top_boot = true;
    FlashChip other({}, top);
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0x90u}})
        other.write(a, uint16_t(d), 0);
    EXPECT_EQ(other.read(1, 0), sim::kFlashDeviceTop);
    EXPECT_EQ(other.sectors().back().size, 16u * 1024);

    sim::FlashChipFaults erase;
    erase.erase_fails = true;
    sim::FlashTimes times;
    times.chip_erase_ns = 100 * us;
    FlashChip failing(times, erase);
    // Set directly, without a program sequence. The array is indexed by bytes while read() takes
    // word addresses, so byte 10 belongs to word 5, the one read below. The 0 is there for the
    // erase to fail on.
    failing.array()[10] = 0x00;
    for (auto [a, d] : {std::pair{0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x555u, 0x80u},
                        {0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x555u, 0x10u}})
        failing.write(a, uint16_t(d), 0);
    // Well after the 100 us of the erase the chip still gives status, with DQ5 set, and the byte
    // has kept its 0.
    EXPECT_EQ(failing.read(5, 200 * us) & 0x20, 0x20);
    EXPECT_EQ(failing.array()[10], 0x00);

    // A program of a 0 into 1 that ends as a success, the bit still 0.
    sim::FlashChipFaults quiet;
    // Without DQ5 the failure does not show in the status, so a caller can notice it only by
    // comparing the word read back.
    quiet.no_dq5 = true;
    FlashChip silent({}, quiet);
    for (uint16_t data : {0x00F0, 0x0F0F}) {
        for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
            silent.write(a, uint16_t(d), 0);
        // Programming can only clear bits: the erased word becomes 0x00F0, and 0x0F0F on top of
        // that leaves 0x00F0 & 0x0F0F = 0. The mask in the check is that first value and does not
        // change the first round.
        silent.write(0x40, data, 0);
        EXPECT_EQ(silent.read(0x40, 20 * us), data & 0x00F0) << "no DQ5, the array itself";
    }

    // The weak cell: it programs and reads back at once, and is erased again 100 us later.
    sim::FlashChipFaults weak;
    // A byte address, unlike those given to write() and read(): byte 0x123 lies in word 0x91, and
    // being odd it is the low half.
    weak.stuck = 0x123;
    FlashChip leaky({}, weak);
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
        leaky.write(a, uint16_t(d), 0);
    leaky.write(0x123 / 2, 0x1234, 0);
    EXPECT_EQ(leaky.read(0x123 / 2, 20 * us), 0x1234);
    // Only the weak byte has gone back to 0xFF; the high half keeps its 0x12. A check right after
    // programming, as at 20 us, does not see this.
    EXPECT_EQ(leaky.read(0x123 / 2, 200 * us), 0x12FF);
}

}  // namespace
