// The board's flash driver (sim/flashdrv), driven through the engine: the mailbox as it
// plays it, NOR flash rules, and images that must not run.
#include "bgndcom.h"
#include "engine_fixture.h"

using namespace engine_test;

namespace {

constexpr uint32_t kBase = 0x200000;  // where examples/flashdrv.s19 places the RAM

class FlashDriver : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        sim::attach_flash_driver(*board);
        ASSERT_EQ(BPRG_Driver(KAVLO_EXAMPLES "/flashdrv.s19"), 0);
        board->clear_log();
    }

    // Gives a command code the engine has no operation for; returns D0 afterwards.
    uint32_t raw_command(uint32_t code)
    {
        BCM_WrReg("D0 ", code);
        EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
        while (BCM_Running()) {
        }
        uint32_t d0 = 0xDEAD;
        EXPECT_EQ(BCM_RdReg("D0 ", &d0), 0u);
        return d0;
    }
};

TEST_F(FlashDriver, StartAnnouncesItsBufferAndCommandsTakeTheirPolls)
{
    ASSERT_EQ(FLASH_Start(), 0);
    EXPECT_EQ(board->cpu().d[1], 512u);
    EXPECT_EQ(board->cpu().a[0], kBase + 0x200);

    printed([] { ASSERT_EQ(FLASH_Erase(), 0); });
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(FLASH_Prog(0x7FE00, 512, block.data()), 0);
    ASSERT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(response_counter, 20 + 512 * 5) << "the default image: 20 polls and 5 a byte";
    EXPECT_TRUE(std::equal(block.begin(), block.end(), board->flash().begin() + 0x7FE00));
    EXPECT_EQ(FLASH_Verify(0x7FE00, 512, block.data()), 0);
    EXPECT_EQ(FLASH_Stop(), 0);
}

TEST_F(FlashDriver, NorFlashOnlyClearsBits)
{
    ASSERT_EQ(FLASH_Start(), 0);
    printed([] { ASSERT_EQ(FLASH_Erase(), 0); });
    EXPECT_TRUE(std::all_of(board->flash().begin(), board->flash().end(),
                            [](uint8_t b) { return b == 0xFF; }));
    const uint8_t first[] = {0xF0, 0x0F};
    const uint8_t clears[] = {0x30, 0x0F};
    const uint8_t sets[] = {0x30, 0x1F};
    EXPECT_EQ(FLASH_Prog(0x100, 2, first), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x100, 2, clears), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x100, 2, sets), 0);
    EXPECT_EQ(FLASH_Response(), 2);
    EXPECT_EQ(board->cpu().d[0], 5u);
    EXPECT_EQ(board->flash()[0x100], 0x30);
    EXPECT_EQ(board->flash()[0x101], 0x0F);

    // The last byte of the flash, and one behind it.
    EXPECT_EQ(FLASH_Prog(0x7FFFF, 1, first), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(FLASH_Prog(0x7FFFF, 2, first), 0);
    EXPECT_EQ(FLASH_Response(), 2);
    EXPECT_EQ(board->cpu().d[0], 4u);
    EXPECT_EQ(FLASH_Prog(static_cast<int32_t>(0xFFFFFFFF), 1, first), 0);
    EXPECT_EQ(FLASH_Response(), 2);
}

TEST_F(FlashDriver, CommandsOutsideAJobAndUnknownCommandsFail)
{
    printed([] { EXPECT_EQ(FLASH_Erase(), 2); });
    EXPECT_EQ(board->cpu().d[0], 2u);
    EXPECT_EQ(raw_command(0x55), 1u);
    ASSERT_EQ(FLASH_Start(), 0);
    EXPECT_EQ(raw_command(0x55), 1u);
    EXPECT_EQ(FLASH_Stop(), 0);
    EXPECT_EQ(FLASH_Stop(), 2) << "no job to stop";
}

TEST_F(FlashDriver, ADamagedImageStopsTheTargetAtOnce)
{
    ASSERT_EQ(FLASH_Start(), 0);
    // One byte of the code overwritten from the host: the driver no longer runs.
    const uint8_t junk[] = {0x4E};
    ASSERT_EQ(IRAM_Fill(kBase + 0x40, 1, junk), 0);
    printed([] { EXPECT_EQ(FLASH_Erase(), 2); });
    EXPECT_EQ(board->cpu().d[0], 0xFFFFFFFFu);
    EXPECT_TRUE(board->in_background());
}

TEST_F(FlashDriver, TheStackMustLieInTheRam)
{
    // Entered again with a stack pointer outside the 2 KiB: a CPU32 would fault at once.
    BCM_WrReg("PC ", kBase);
    BCM_WrReg("A7 ", kBase + 0x1000);
    ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
    while (BCM_Running()) {
    }
    uint32_t d0 = 0;
    ASSERT_EQ(BCM_RdReg("D0 ", &d0), 0u);
    EXPECT_EQ(d0, 0xFFFFFFFFu);
}

}  // namespace
