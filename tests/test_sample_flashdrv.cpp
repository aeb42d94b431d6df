// The sample flash driver (examples/flashdrv.s19) on the board's CPU and flash chip, driven
// through the engine: the mailbox as it keeps it, the chip's rules, odd addresses and counts,
// and the commands it refuses; with the chip's typical times and with its maximum ones.
#include "bgndcom.h"
#include "engine_fixture.h"
#include "lpt.h"

#include <algorithm>
#include <string>

using namespace engine_test;

namespace {

// The parameter: KAVLO_SIM_FLASH_TIMES, typ or max.
class FlashDriver : public Engine, public testing::WithParamInterface<const char *> {
protected:
    static void SetUpTestSuite() {
        Engine::SetUpTestSuite();
        setenv("KAVLO_SIM_ERASE_MS", "20", 1);
    }
    static void TearDownTestSuite() {
        unsetenv("KAVLO_SIM_ERASE_MS");
        unsetenv("KAVLO_SIM_FLASH_TIMES");
    }

    void SetUp() override {
        lpt_release_all();  // a board of its own with these times
        setenv("KAVLO_SIM_FLASH_TIMES", GetParam(), 1);
        Engine::SetUp();
        probe->set_go_observer(nullptr);  // the real driver, not the scripted one
        ASSERT_EQ(BPRG_Driver(KAVLO_EXAMPLES "/flashdrv.s19"), 0);
        probe->clear_log();
    }

    // Gives a command code the engine has no operation for; returns D0 afterwards.
    uint32_t raw_command(uint32_t code) {
        BCM_WrReg("D0 ", code);
        EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
        while (BCM_Running()) {
        }
        uint32_t d0 = 0xDEAD;
        EXPECT_EQ(BCM_RdReg("D0 ", &d0), 0u);
        return d0;
    }

    void erase() {
        ASSERT_EQ(FLASH_Start(), 0);
        printed([] { ASSERT_EQ(FLASH_Erase(), 0); });
    }
};

TEST_P(FlashDriver, StartAnnouncesItsBufferAndProgramsWithTheChipsAlgorithm) {
    ASSERT_EQ(FLASH_Start(), 0);
    EXPECT_EQ(board->cpu().d[1], 512u);
    EXPECT_EQ(board->cpu().a[0] - board->iram_base() < sim::kIramSize, true);
    board->flash()[0x1234] = 0x00;
    printed([] { ASSERT_EQ(FLASH_Erase(), 0); });
    EXPECT_TRUE(std::all_of(board->flash().begin(), board->flash().end(),
                            [](uint8_t b) { return b == 0xFF; }));
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 3);
    uint64_t instructions = probe->instructions();
    ASSERT_EQ(FLASH_Prog(0x7FE00, 512, block.data()), 0);
    ASSERT_EQ(FLASH_Response(), 0);
    EXPECT_GT(probe->instructions() - instructions, 256u * 10) << "word by word, polled";
    int word_us = std::string(GetParam()) == "max" ? 300 : 12;
    EXPECT_GT(response_counter, 256 * word_us / 2 / 2)
        << "a word takes the chip " << word_us << " us, a poll 2 us";
    EXPECT_TRUE(std::equal(block.begin(), block.end(), board->flash().begin() + 0x7FE00));
    EXPECT_EQ(FLASH_Verify(0x7FE00, 512, block.data()), 0);
    EXPECT_EQ(FLASH_Stop(), 0);
}

TEST_P(FlashDriver, OddAddressesAndCountsLeaveTheNeighboursAlone) {
    erase();
    const uint8_t three[] = {0x11, 0x22, 0x33};
    ASSERT_EQ(FLASH_Prog(0x101, 3, three), 0);
    ASSERT_EQ(FLASH_Response(), 0);
    const uint8_t want[] = {0xFF, 0x11, 0x22, 0x33, 0xFF};
    EXPECT_TRUE(std::equal(want, want + 5, board->flash().begin() + 0x100));
    const uint8_t one[] = {0x44};
    ASSERT_EQ(FLASH_Prog(0x100, 1, one), 0);
    ASSERT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(board->flash()[0x100], 0x44);
    EXPECT_EQ(board->flash()[0x101], 0x11);
}

TEST_P(FlashDriver, TheChipsFailuresAndTheAddressesItRefuses) {
    erase();
    const uint8_t first[] = {0xF0, 0x0F};
    const uint8_t clears[] = {0x30, 0x0F};
    const uint8_t sets[] = {0x30, 0x1F};
    EXPECT_EQ(FLASH_Prog(0x200, 2, first), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x200, 2, clears), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x200, 2, sets), 0);
    EXPECT_EQ(FLASH_Response(), 2) << "a 0 cannot become 1: the chip fails with DQ5";
    EXPECT_EQ(board->cpu().d[0], 5u);
    EXPECT_EQ(board->flash()[0x200], 0x30);
    EXPECT_EQ(board->flash()[0x201], 0x0F);

    // The last byte of the flash, and one behind it.
    EXPECT_EQ(FLASH_Prog(0x7FFFF, 1, first), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x7FFFF, 2, first), 0);
    EXPECT_EQ(FLASH_Response(), 2);
    EXPECT_EQ(board->cpu().d[0], 4u);
    EXPECT_EQ(FLASH_Prog(static_cast<int32_t>(0xFFFFFFFF), 1, first), 0);
    EXPECT_EQ(FLASH_Response(), 2);
    EXPECT_EQ(FLASH_Stop(), 0);
}

TEST_P(FlashDriver, CommandsOutsideAJobAndUnknownCommandsFail) {
    printed([] { EXPECT_EQ(FLASH_Erase(), 2); });
    EXPECT_EQ(board->cpu().d[0], 2u);
    EXPECT_EQ(raw_command(0x55), 1u);
    ASSERT_EQ(FLASH_Start(), 0);
    EXPECT_EQ(raw_command(0x55), 1u);
    EXPECT_EQ(FLASH_Stop(), 0);
    EXPECT_EQ(FLASH_Stop(), 2) << "no job to stop";
}

INSTANTIATE_TEST_SUITE_P(Times, FlashDriver, testing::Values("typ", "max"));

}  // namespace
