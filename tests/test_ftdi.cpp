// host/ftdi: the selection of KAVLO_LPTn=ftdi[:QUALIFIERS], and the link's frames against the
// MPSSE model in front of the simulated board.
#include "board.h"
#include "board_probe.h"
#include "ftdi_device.h"
#include "ftdi_link.h"
#include "line_changes.h"

#include <gtest/gtest.h>

using namespace host::ftdi;

TEST(FtdiSelection, QualifiersAndTheirErrors) {
    // The defaults are what a bare "ftdi" must yield: interface 0, 1000 kHz and no model. In rows
    // with ok false, the fields after it are not compared.
    struct Case {
        const char *setting;
        bool ok;
        const char *serial = "", *desc = "", *loc = "";
        uint16_t vid = 0, pid = 0;  // 0: none given
        int interface = 0;
        uint32_t khz = 1000;
        bool sim = false;
    };
    // The rows mark the edges of what is accepted: 6000 kHz passes while 0 and 6001 fail, and if=B
    // gives interface 1 while a lower-case "a" gives 0. An empty qualifier is an error too, as in
    // "serial=A,,khz=5".
    const Case cases[] = {
        {"ftdi", true, "", "", "", 0, 0, 0, 1000, false},
        {"ftdi:sim", true, "", "", "", 0, 0, 0, 1000, true},
        {"ftdi:serial=FT8ABC12", true, "FT8ABC12", "", "", 0, 0, 0, 1000, false},
        {"ftdi:desc=kavlo BDM cable,khz=2000", true, "", "kavlo BDM cable", "", 0, 0, 0, 2000,
         false},
        {"ftdi:vidpid=0403:6010,if=B", true, "", "", "", 0x0403, 0x6010, 1, 1000, false},
        {"ftdi:loc=1-2.3,if=a", true, "", "", "1-2.3", 0, 0, 0, 1000, false},
        {"ftdi:sim,khz=6000", true, "", "", "", 0, 0, 0, 6000, true},
        {"ftdi:", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:serial=", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:khz=0", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:khz=6001", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:khz=-5", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:khz=1k", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:vidpid=0403", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:vidpid=0403:60100", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:vidpid=xyz:6010", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:loc=1", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:loc=1-", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:loc=-2", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:loc=1-2..3", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:if=C", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:speed=3", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdi:serial=A,,khz=5", false, "", "", "", 0, 0, 0, 0, false},
        {"ftdix", false, "", "", "", 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        auto sel = parse_selection(c.setting, error);
        // This must be an ASSERT, because the checks below dereference sel. A mismatch therefore
        // ends the whole test, and the later rows are not tried.
        ASSERT_EQ(sel.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(sel->serial, c.serial);
        EXPECT_EQ(sel->desc, c.desc);
        EXPECT_EQ(sel->loc, c.loc);
        EXPECT_EQ(sel->chip.has_value(), c.vid != 0);
        if (sel->chip) {
            // The extra parentheses keep the preprocessor from splitting the macro's arguments at
            // the comma inside the braces.
            EXPECT_EQ(*sel->chip, (VidPid{c.vid, c.pid}));
        }
        EXPECT_EQ(sel->interface, c.interface);
        EXPECT_EQ(sel->khz, c.khz);
        EXPECT_EQ(sel->sim, c.sim);
    }
}

// The serial number is preferred; a cable without one is named by its location. Both results have
// the form that parse_selection accepts, so a user can paste them into the setting.
TEST(FtdiSelection, TheQualifierThatPicksACable) {
    Found with_serial{{0x0403, 0x6014}, "KV000001", "kavlo BDM cable", "1-2", Found::Use::Free};
    Found without{{0x0403, 0x6010}, "", "Dual RS232-HS", "3-1.4", Found::Use::Free};
    EXPECT_EQ(qualifier_of(with_serial), "ftdi:serial=KV000001");
    EXPECT_EQ(qualifier_of(without), "ftdi:loc=3-1.4");
}

// The link on the model: a NOP answered by a stopped target, the frame's byte counts, the
// lines of every frame; answers larger than the IN FIFO in one call.
class FtdiLinkOnModel : public testing::Test {
protected:
    // Each test starts with a target already stopped in background mode. A fatal failure here
    // keeps gtest from running the test body.
    void SetUp() override {
        link = std::make_unique<Link>(open_model(board), 1000);
        ASSERT_TRUE(link->start()) << link->error();
        // Stop the target: BKPT, then the lines show FREEZE.
        ASSERT_TRUE(link->drive(pin::kStepInactive));
        auto lines = link->read_pins();
        // Checks that the read succeeded, not what it read: an optional holding 0 is true as well.
        // The FREEZE bit is tested separately on the next line.
        ASSERT_TRUE(lines);
        ASSERT_TRUE(*lines & pin::kFreeze);
    }
    // Declared before link, since members are destroyed in reverse order: the link built on this
    // board goes first.
    sim::Board board;
    std::unique_ptr<Link> link;
};

TEST_F(FtdiLinkOnModel, FramesAnswerAsTheTargetDoes) {
    // NOP (answers the entry into background mode: complete), then a READ.W of the RAM.
    board.write16(sim::kRamBase, 0xA55A);
    const uint16_t words[] = {0x0000, 0x1940, 0x0010, 0x0000, 0x0000, 0x0000};
    uint32_t answers[6];
    uint8_t lines[6];
    ASSERT_EQ(link->frames(words, 6, false, answers, lines), 6u) << link->error();
    EXPECT_EQ(answers[0], 0x0FFFFu);
    EXPECT_EQ(answers[2], 0x10000u) << "the command word taken";
    EXPECT_EQ(answers[4], 0x0A55Au);
    EXPECT_EQ(answers[5], 0x0FFFFu);
    for (uint8_t l : lines) {
        EXPECT_TRUE(l & pin::kFreeze);
        EXPECT_TRUE(l & pin::kPower);
        EXPECT_FALSE(l & pin::kNoPlug);
    }
    EXPECT_EQ(sim::BoardProbe(board).frames(), 6u);
}

TEST_F(FtdiLinkOnModel, AnswersBeyondTheFifoComplete) {
    // 1000 NOPs: 3000 answer bytes, three times the IN FIFO, in one round trip.
    std::vector<uint16_t> words(1000, 0x0000);
    std::vector<uint32_t> answers(1000);
    std::vector<uint8_t> lines(1000);
    uint64_t before = link->counts()->round_trips;
    ASSERT_EQ(link->frames(words.data(), words.size(), false, answers.data(), lines.data()),
              words.size())
        << link->error();
    for (uint32_t a : answers) EXPECT_EQ(a, 0x0FFFFu);
    const Device::Counts *c = link->counts();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->round_trips - before, 1u) << "pieces read while the transfer goes on";
}

namespace {

// The trace's time of the first change of line to high, or ~0.
uint64_t first_rise(const sim::BoardProbe &probe, sim::Pin line) {
    for (const sim::LineChange &c : changes(probe.line_trace(), line))
        if (c.high) return c.time_ns;
    return ~0ull;
}

}  // namespace

// Taking the target over on a 68332, edge by edge: the reset pulse holds DSCLK low before,
// during and after the RESET release; the SIM's 512 clocks later FREEZE rises, and DSCLK's
// first rising edge is the first frame's first bit, after FREEZE. A release of DSCLK together
// with RESET (what the parallel cable's lines do) misses background mode on the USB cable,
// whose next transfer comes a round trip later.
TEST(FtdiLinkReset, DsclkLowFromBeforeTheReleaseUntilFreeze) {
    sim::Board board;
    sim::BoardProbe probe{board};
    Link link(open_model(board), 1000);
    ASSERT_TRUE(link.start()) << link.error();
    probe.set_line_trace(true);
    ASSERT_TRUE(link.reset(16384));
    uint8_t pins = 0;
    ASSERT_EQ(link.wait_freeze(100'000, 1000, nullptr, pins), std::optional<bool>(true));
    EXPECT_TRUE(pins & pin::kFreeze);
    const uint16_t nop = 0x0000;
    uint32_t answer = 0;
    uint8_t lines = 0;
    ASSERT_EQ(link.frames(&nop, 1, false, &answer, &lines), 1u);
    EXPECT_EQ(answer, 0x0FFFFu) << "the entry into background mode answers complete";

    auto dsclk = changes(probe.line_trace(), sim::Pin::Dsclk);
    auto reset = changes(probe.line_trace(), sim::Pin::Reset);
    ASSERT_FALSE(dsclk.empty());
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_FALSE(dsclk.front().high);
    EXPECT_LE(dsclk.front().time_ns, reset[0].time_ns) << "DSCLK low with the reset";
    EXPECT_TRUE(reset[1].high);
    uint64_t freeze = first_rise(probe, sim::Pin::Freeze);
    ASSERT_NE(freeze, ~0ull);
    EXPECT_GE(freeze, reset[1].time_ns + 61'000) << "512 clocks of 8.39 MHz after the release";
    EXPECT_GT(first_rise(probe, sim::Pin::Dsclk), freeze) << "no rising edge before FREEZE";
    EXPECT_TRUE(board.bdm_enabled());
}

TEST(FtdiLinkReset, ReleasingDsclkWithResetMissesBackgroundMode) {
    sim::Board board;
    Link link(open_model(board), 1000);
    ASSERT_TRUE(link.start()) << link.error();
    ASSERT_TRUE(link.drive(pin::kStepInactive | pin::kReset));
    link.pause_us(16384);
    ASSERT_TRUE(link.drive(pin::kIdle));          // both released in one write
    ASSERT_TRUE(link.read_pins());                // the host's next transfer: a round trip
    ASSERT_TRUE(link.drive(pin::kStepInactive));  // BKPT again
    uint8_t pins = 0;
    // (Within the watchdog's 16 ms: its own reset would find BKPT asserted.)
    EXPECT_EQ(link.wait_freeze(10'000, 1000, nullptr, pins), std::optional<bool>(false));
    EXPECT_FALSE(board.bdm_enabled());
    EXPECT_FALSE(board.in_background());
    EXPECT_FALSE(link.lost());
}

// 0x88 has no timeout: a target that never stops is given up at the host's bound, with the
// engine set up again (the link answers frames and reads lines after it), in one transfer of
// the wait and a few of the set-up.
TEST(FtdiLinkWait, AWaitThatNeverEndsIsRecoveredWithinItsBound) {
    sim::Board board;
    Link link(open_model(board), 1000);
    ASSERT_TRUE(link.start()) << link.error();
    ASSERT_TRUE(link.drive(pin::kIdle));  // the target runs (its loop after power-on)
    int slices = 0;
    static int *count = nullptr;
    count = &slices;
    uint8_t pins = 0;
    uint64_t start = link.clock_us();
    EXPECT_EQ(link.wait_freeze(
                  50'000, 1000, [] { ++*count; }, pins),
              std::optional<bool>(false));
    uint64_t spent = link.clock_us() - start;
    EXPECT_GE(spent, 50'000u);
    EXPECT_LT(spent, 60'000u) << "given up at its bound";
    EXPECT_GE(slices, 40);
    EXPECT_FALSE(link.lost());
    auto lines = link.read_pins();
    ASSERT_TRUE(lines);
    EXPECT_FALSE(*lines & pin::kFreeze);
    // BKPT stops the target; the wait then ends in one round trip.
    ASSERT_TRUE(link.drive(pin::kStepInactive));
    uint64_t trips = link.counts()->round_trips;
    EXPECT_EQ(link.wait_freeze(50'000, 1000, nullptr, pins), std::optional<bool>(true));
    EXPECT_EQ(link.counts()->round_trips - trips, 1u);
}
