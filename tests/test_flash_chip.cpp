// The flash chip model against the command sequences of its data sheet: (word address, data)
// cycles, then what reads at given times return.
#include "flash_chip.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::FlashChip;

constexpr uint64_t us = 1000;  // nanoseconds

struct Cycle {
    enum Kind { Write, Read } kind;
    uint32_t adr;            // word address
    uint16_t data;           // written, or expected from the read
    uint16_t mask = 0xFFFF;  // bits of a read that are compared
    uint64_t at = 0;         // time of the cycle, ns
};

Cycle W(uint32_t adr, uint16_t data, uint64_t at = 0) {
    return {Cycle::Write, adr, data, 0xFFFF, at};
}
Cycle R(uint32_t adr, uint16_t data, uint64_t at = 0, uint16_t mask = 0xFFFF) {
    return {Cycle::Read, adr, data, mask, at};
}

// The unlock cycles and the commands, in word addresses.
std::vector<Cycle> command(uint16_t code, uint64_t at = 0) {
    return {W(0x555, 0xAA, at), W(0x2AA, 0x55, at), W(0x555, code, at)};
}
std::vector<Cycle> operator+(std::vector<Cycle> a, const std::vector<Cycle> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char *name;
    std::vector<Cycle> cycles;
};

TEST(FlashChip, DataSheetSequences) {
    constexpr uint16_t DQ7 = 0x80, DQ6 = 0x40, DQ5 = 0x20, DQ3 = 0x08;
    const Case cases[] = {
        {"erased array reads 0xFFFF", {R(0, 0xFFFF), R(0x3FFFF, 0xFFFF)}},
        {"autoselect: manufacturer, device, protection; reset back to the array",
         command(0x90) + std::vector<Cycle>{R(0, 0x0001), R(1, 0x22AB), R(0x2002, 0x0000),
                                            W(0, 0xF0), R(1, 0xFFFF)}},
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
        {"an erase does not start without its six cycles",
         command(0xA0) + std::vector<Cycle>{W(0x10, 0x0000)} + command(0x80, 20 * us) +
             std::vector<Cycle>{W(0x555, 0x10, 20 * us), R(0x10, 0x0000, 5000 * us)}},
    };
    for (const Case &c : cases) {
        sim::FlashTimes times;
        times.chip_erase_ns = 2000 * us;
        times.sector_erase_ns = 1000 * us;
        FlashChip chip(times);
        int n = 0;
        for (const Cycle &cy : c.cycles) {
            ++n;
            if (cy.kind == Cycle::Write) {
                chip.write(cy.adr, cy.data, cy.at);
            } else {
                uint16_t got = chip.read(cy.adr, cy.at);
                EXPECT_EQ(got & cy.mask, cy.data & cy.mask)
                    << c.name << ", cycle " << n << std::hex << ": read 0x" << got;
            }
        }
    }
}

TEST(FlashChip, DQ6TogglesOnEveryReadAndStandsStillWhenDone) {
    FlashChip chip;
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
        chip.write(a, uint16_t(d), 0);
    chip.write(7, 0x00FF, 0);
    uint16_t before = chip.read(7, 1 * us);
    for (int i = 0; i < 5; i++) {
        uint16_t now = chip.read(7, 2 * us);
        EXPECT_NE((now ^ before) & 0x40, 0) << i;
        before = now;
    }
    EXPECT_EQ(chip.read(7, 13 * us), 0x00FF);
    EXPECT_EQ(chip.read(7, 14 * us), 0x00FF);
}

TEST(FlashChip, FaultsOfTheBoard) {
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
    failing.array()[10] = 0x00;
    for (auto [a, d] : {std::pair{0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x555u, 0x80u},
                        {0x555u, 0xAAu},
                        {0x2AAu, 0x55u},
                        {0x555u, 0x10u}})
        failing.write(a, uint16_t(d), 0);
    EXPECT_EQ(failing.read(5, 200 * us) & 0x20, 0x20);
    EXPECT_EQ(failing.array()[10], 0x00);

    // The weak cell: it programs and reads back at once, and is erased again 100 us later.
    sim::FlashChipFaults weak;
    weak.stuck = 0x123;
    FlashChip leaky({}, weak);
    for (auto [a, d] : {std::pair{0x555u, 0xAAu}, {0x2AAu, 0x55u}, {0x555u, 0xA0u}})
        leaky.write(a, uint16_t(d), 0);
    leaky.write(0x123 / 2, 0x1234, 0);
    EXPECT_EQ(leaky.read(0x123 / 2, 20 * us), 0x1234);
    EXPECT_EQ(leaky.read(0x123 / 2, 200 * us), 0x12FF);
}

}  // namespace
