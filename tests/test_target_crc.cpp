// The target's CRC routine (kavlo-read/crc32.s19) on the simulated board's CPU against the
// host's CRC over random ranges, odd starts and lengths included; the routine in a stopped
// driver's RAM puts back what it covered; and the fallbacks when it cannot run.
#include "bgndcom.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_sim.h"
#include "mailbox.h"
#include "target.h"
#include "target_crc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

using namespace kavlo_read;

namespace {

sim::Board &started(const char *faults = "") {
    lpt_release_all();
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", faults, 1);
    unsetenv("KAVLO_SIM_FLASH");
    unsetenv("KAVLO_SIM_MODCLK");
    lpt_base(1);
    sim::Board *board = lpt_sim_board();
    std::mt19937 fill(7);
    for (uint32_t i = 0; i < sim::kFlashSize; i++) board->flash()[i] = uint8_t(fill());
    EXPECT_EQ(start_target(1, 0), 0u);
    return *board;
}

const uint8_t *flash_at(sim::Board &board, uint32_t adr) {
    return board.flash().data() + adr;
}

}  // namespace

TEST(TargetCrc, HostCrcIsTheMsbFirstCrc32) {
    // The check value of CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no
    // final inversion); zlib's crc32 of the same text is 0xCBF43926.
    const char text[] = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text), 9), 0x0376E6E7u);
    EXPECT_EQ(crc32(nullptr, 0), kCrcInit);
    // In pieces: the CRC goes on from the one before.
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    EXPECT_EQ(crc32(t + 4, 5, crc32(t, 4)), 0x0376E6E7u);
}

TEST(TargetCrc, EqualsTheHostsCrcOverRandomRanges) {
    sim::Board &board = started();
    sim::BoardProbe probe{board};
    TargetCrc crc = TargetCrc::own_ram(0x200000);
    ASSERT_TRUE(crc.ready()) << crc.why();
    unsigned seed = std::random_device{}();
    std::printf("seed %u (replay: KAVLO_CRC_SEED=%u)\n", seed, seed);
    if (const char *replay = std::getenv("KAVLO_CRC_SEED"))
        seed = unsigned(std::strtoul(replay, nullptr, 0));
    std::mt19937 rng(seed);
    // Every start alignment with the short lengths, then random ranges.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (uint32_t start = 0x1000; start < 0x1004; start++)
        for (uint32_t len : {0u, 1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 33u})
            ranges.push_back({start, len});
    ranges.push_back({0, sim::kFlashSize});
    for (int i = 0; i < 40; i++) {
        uint32_t len = rng() % (i < 20 ? 100 : 70000);
        ranges.push_back({rng() % (sim::kFlashSize - len), len});
    }
    for (auto [start, len] : ranges) {
        auto got = crc.crc(start, len);
        ASSERT_TRUE(got) << crc.why();
        EXPECT_EQ(*got, crc32(flash_at(board, start), len))
            << std::hex << "at 0x" << start << ", 0x" << len << " bytes; seed " << std::dec << seed;
    }
    // 512 KiB at the raised clock: about a second of the target's time.
    uint64_t before = probe.now_us();
    ASSERT_TRUE(crc.crc(0, sim::kFlashSize));
    EXPECT_LT(probe.now_us() - before, 1'500'000u);
}

TEST(TargetCrc, InADriversRamPutsBackWhatItCovered) {
    started();
    SrecData driver = read_srec_file(KAVLO_EXAMPLES "/flashdrv.s19");
    kavlo_write::load_driver(driver);
    kavlo_write::Buffer buffer = kavlo_write::driver_start();
    kavlo_write::driver_stop();
    sim::Board &board = *lpt_sim_board();
    std::array<uint8_t, sim::kIramSize> before = board.iram();
    const char *names[] = {"PC ", "SR ", "D2 ", "D3 ", "A1 ", "A7 "};
    uint32_t regs[6];
    for (int i = 0; i < 6; i++) ASSERT_EQ(BCM_RdReg(names[i], &regs[i]), 0u);

    TargetCrc crc = TargetCrc::in_driver_ram(buffer.address, buffer.length);
    ASSERT_TRUE(crc.ready()) << crc.why();
    auto got = crc.crc(0x123, 0x4567);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, crc32(flash_at(board, 0x123), 0x4567));
    EXPECT_EQ(crc.restore(), 0u);
    for (uint32_t i = 0; i < sim::kIramSize; i++) {
        uint32_t adr = board.iram_base() + i;
        if (adr >= buffer.address && adr < buffer.address + buffer.length) continue;
        ASSERT_EQ(board.iram()[i], before[i]) << "at 0x" << std::hex << adr;
    }
    for (int i = 0; i < 6; i++) {
        uint32_t now = 0;
        ASSERT_EQ(BCM_RdReg(names[i], &now), 0u);
        EXPECT_EQ(now, regs[i]) << names[i];
    }
    // The driver takes its next job.
    kavlo_write::Buffer again = kavlo_write::driver_start();
    EXPECT_EQ(again.address, buffer.address);
    kavlo_write::driver_stop();
}

TEST(TargetCrc, WhenTheTargetCannotRunIt) {
    // The internal RAM placed once since the reset stays where it is.
    started();
    ASSERT_EQ(BCM_WriteWord(0xFFFB04, 0x3000), 0u);
    TargetCrc moved = TargetCrc::own_ram(0x200000);
    EXPECT_FALSE(moved.ready());
    EXPECT_EQ(moved.why(), "the internal RAM is not at 0x200000 (TRAMBAR 0x3000)");

    // A range that runs off the flash: the bus error takes the CPU to its vectors, and the
    // routine does not come back to its end (or not at all).
    started();
    TargetCrc crc = TargetCrc::own_ram(0x200000);
    ASSERT_TRUE(crc.ready());
    EXPECT_FALSE(crc.crc(0x7FF00, 0x1000));
    EXPECT_FALSE(crc.ready());
    EXPECT_FALSE(crc.lost());
    EXPECT_FALSE(crc.why().empty());
}

TEST(TargetCrc, ACompareReadsOnlyWhatTheCrcDoesNotConfirm) {
    sim::Board &board = started();
    sim::BoardProbe probe{board};
    // Three files' segments: two as the flash holds them, one with a byte changed; and one
    // too short for a CRC run.
    auto segment = [&](uint32_t start, uint32_t len) {
        return Segment{start,
                       std::vector<uint8_t>(flash_at(board, start), flash_at(board, start) + len)};
    };
    SrecData a, b, c;
    a.segments = {segment(0x1000, 0x3000), segment(0x8001, 0x777)};
    b.segments = {segment(0x20000, 0x1000)};
    b.segments[0].bytes[0x234] ^= 0x40;
    c.segments = {segment(0x30000, 100)};
    std::vector<SrecData> files = {a, b, c};
    std::vector<Range> ranges = covered_ranges(files);
    TargetCrc crc = crc_beside(ranges);
    ASSERT_TRUE(crc.ready()) << crc.why();
    probe.clear_log();
    std::vector<Segment> target;
    uint64_t last = 0;
    auto failure = memory_for_compare(files, ranges, &crc, target, [&](uint64_t n) { last = n; });
    ASSERT_FALSE(failure);
    EXPECT_EQ(last, 0x3000u + 0x777 + 0x1000 + 100);
    ASSERT_EQ(target.size(), ranges.size());
    for (const Segment &t : target)
        for (size_t k = 0; k < t.bytes.size(); k++)
            ASSERT_EQ(t.bytes[k], *flash_at(board, t.start + uint32_t(k)))
                << std::hex << t.start + k;
    // Read back: the segment whose CRC differs and the short one, nothing of the others.
    for (const sim::BdmEvent &e : probe.log()) {
        if (e.command != 0x1980 && e.command != 0x1D80 && e.command != 0x1900) continue;
        bool in_b = e.address >= 0x20000 && e.address < 0x21000;
        bool in_c = e.address >= 0x30000 && e.address < 0x30064;
        EXPECT_TRUE(in_b || in_c) << std::hex << "read at 0x" << e.address;
    }

    // Files that cover the internal RAM's place: everything is read.
    SrecData over;
    over.segments = {Segment{0x1FFF00, std::vector<uint8_t>(0x200, 0xFF)}};
    TargetCrc none = crc_beside(covered_ranges({over}));
    EXPECT_FALSE(none.ready());
    EXPECT_EQ(none.why(), "the files cover 0x200000-0x2007FF, where it would run");
}
