// host/ftdi: the selection of KAVLO_LPTn=ftdi[:QUALIFIERS], and the link's frames against the
// MPSSE model in front of the simulated board.
#include "board.h"
#include "ftdi_device.h"
#include "ftdi_link.h"

#include <gtest/gtest.h>

using namespace host::ftdi;

TEST(FtdiSelection, QualifiersAndTheirErrors) {
    struct Case {
        const char *setting;
        bool ok;
        const char *serial = "", *desc = "", *loc = "";
        uint16_t vid = 0, pid = 0;  // 0: none given
        int interface = 0;
        uint32_t khz = 1000;
        bool sim = false;
    };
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
            EXPECT_EQ(*sel->chip, (VidPid{c.vid, c.pid}));
        }
        EXPECT_EQ(sel->interface, c.interface);
        EXPECT_EQ(sel->khz, c.khz);
        EXPECT_EQ(sel->sim, c.sim);
    }
}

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
    void SetUp() override {
        link = std::make_unique<Link>(open_model(board), 1000);
        ASSERT_TRUE(link->start()) << link->error();
        // Stop the target: BKPT, then the lines show FREEZE.
        ASSERT_TRUE(link->drive(pin::kStepInactive));
        auto lines = link->read_pins();
        ASSERT_TRUE(lines);
        ASSERT_TRUE(*lines & pin::kFreeze);
    }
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
    EXPECT_EQ(board.counts().frames, 6u);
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
