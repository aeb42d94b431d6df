// Driver mailbox: the order of the operations and the registers as the board saw them.
#include "engine_fixture.h"

#include "bgndprg_wait.h"

#include <cerrno>
#include <string>

using namespace engine_test;

namespace {

// The lines on stderr start with the running program's name: this test's.
const std::string me = program_invocation_short_name;

TEST_F(Engine, LoadingPlacesTheRamWritesTheImageAndStartsIt) {
    const uint8_t image[] = {0x60, 0x1E, 0xAB};
    EXPECT_EQ(IRAM_Init(0x203400), 0);
    EXPECT_EQ(IRAM_Fill(0x203400, 3, image), 0);
    EXPECT_EQ(IRAM_Run(0x203400), 0);

    const auto &log = probe->log();
    std::vector<uint16_t> want = {WRITE_W, WRITE_W, WRITE_B, FILL_B, FILL_B,
                                  WR_PC,   WR_A7,   GO,      RD_D0};
    ASSERT_EQ(commands(), want);
    EXPECT_EQ(log[0].address, 0xFFFB00u);
    EXPECT_EQ(log[0].value, 0x0000u);
    EXPECT_EQ(log[1].address, 0xFFFB04u);
    EXPECT_EQ(log[1].value, 0x2034u);  // bits 23 to 8 of the base
    EXPECT_EQ(log[2].address, 0x203400u);
    EXPECT_EQ(log[3].address, 0x203401u);
    EXPECT_EQ(log[4].value, 0xABu);
    EXPECT_EQ(log[5].value, 0x203400u);
    EXPECT_EQ(log[6].value, 0x203C00u);  // stack at the top of the 2 KiB
    ASSERT_EQ(driver.resumes.size(), 1u);
    EXPECT_EQ(driver.resumes[0].pc, 0x203400u);
    // The chip takes address bits 23 to 11 from the register: the 2 KiB lie from 0x203000.
    EXPECT_EQ(board->iram_base(), 0x203000u);
    EXPECT_EQ(board->iram()[0x402], 0xAB);
}

TEST_F(Engine, ADriverThatReportsFailureAfterItsStart) {
    driver.results = {3};
    EXPECT_EQ(IRAM_Init(0x200000), 0);
    EXPECT_EQ(printed([] { EXPECT_EQ(IRAM_Run(0x200000), 2); }), "");
}

TEST_F(Engine, CommandsGoThroughD0AndWaitForTheDriver) {
    driver.buffer_len = 300;
    driver.buffer_adr = 0x100400;
    EXPECT_EQ(FLASH_Start(), 0);
    EXPECT_EQ(FLASH_Erase(), 0);
    EXPECT_EQ(FLASH_Stop(), 0);
    std::vector<uint16_t> want = {WR_D0, GO, RD_D0, RD_D1, RD_A0,  // start: buffer from D1, A0
                                  WR_D0, GO, RD_D0, WR_D0, GO,    RD_D0};
    EXPECT_EQ(commands(), want);
    ASSERT_EQ(driver.resumes.size(), 3u);
    EXPECT_EQ(driver.resumes[0].d0, 0x01u);
    EXPECT_EQ(driver.resumes[1].d0, 0x10u);
    EXPECT_EQ(driver.resumes[2].d0, 0x02u);

    // The announced buffer is where the next block goes, and its length the limit.
    std::vector<uint8_t> block(300, 0x5A);
    EXPECT_EQ(FLASH_Prog(0x1000, 301, block.data()), 2);
    EXPECT_EQ(FLASH_Prog(0x1000, 300, block.data()), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(driver.resumes.back().a1, 0x100400u);
}

TEST_F(Engine, AFailedStartKeepsTheBufferOfTheLastOne) {
    driver.buffer_len = 64;
    ASSERT_EQ(FLASH_Start(), 0);
    driver.buffer_len = 16;
    driver.buffer_adr = 0x100800;
    driver.results = {1};
    EXPECT_EQ(printed([] { EXPECT_EQ(FLASH_Start(), 2); }), "");

    std::vector<uint8_t> block(64, 1);
    EXPECT_EQ(FLASH_Prog(0, 64, block.data()), 0);
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(driver.resumes.back().a1, kBufferAdr);
    EXPECT_EQ(driver.resumes.back().d1, 64u);
}

TEST_F(Engine, ProgramHandsOverTheBlockThenRegistersThenResumesWithoutWaiting) {
    start_job();
    driver.polls = 40;
    const uint8_t data[] = {0x11, 0x22, 0x33};
    EXPECT_EQ(FLASH_Prog(0x4567, 3, data), 0);
    EXPECT_EQ(board->in_background(), false) << "the target is still programming";

    std::vector<uint16_t> want = {WRITE_B, FILL_B, FILL_B, WR_D0, WR_D1, WR_A0, WR_A1, GO};
    EXPECT_EQ(commands(), want);
    const auto &log = probe->log();
    EXPECT_EQ(log[0].address, kBufferAdr);
    EXPECT_EQ(log[3].value, 0x21u);
    EXPECT_EQ(log[4].value, 3u);
    EXPECT_EQ(log[5].value, 0x4567u);
    EXPECT_EQ(log[6].value, kBufferAdr);
    EXPECT_EQ(driver.resumes.back().bytes, std::vector<uint8_t>(data, data + 3));

    // The next response counts the polls that found it running, and takes its result.
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(response_counter, 40);
    // Called again while stopped: at once, with what D0 still holds.
    board->cpu().d[0] = 0;
    EXPECT_EQ(FLASH_Response(), 0);
    EXPECT_EQ(response_counter, 0);
    board->cpu().d[0] = 5;
    EXPECT_EQ(FLASH_Response(), 2);
}

TEST_F(Engine, ZeroLengthsTouchNothingButTheCommand) {
    start_job();
    EXPECT_EQ(IRAM_Fill(0x100000, 0, nullptr), 0);
    EXPECT_EQ(FLASH_Verify(0x100000, 0, nullptr), 0);
    EXPECT_TRUE(probe->log().empty());
    EXPECT_EQ(FLASH_Prog(0x2000, 0, nullptr), 0);
    std::vector<uint16_t> want = {WR_D0, WR_D1, WR_A0, WR_A1, GO};
    EXPECT_EQ(commands(), want);
    EXPECT_EQ(probe->log()[1].value, 0u);
    EXPECT_EQ(FLASH_Response(), 0);
}

TEST_F(Engine, AFailedTransferGivesNoCommand) {
    // The buffer ends four bytes before the end of the external RAM: the fifth byte's FILL
    // ends in a bus error.
    driver.buffer_adr = sim::kRamBase + sim::kRamSize - 4;
    start_job();
    std::vector<uint8_t> block(8, 0);
    std::string out = printed([&] { EXPECT_NE(FLASH_Prog(0, 8, block.data()), 0); });
    EXPECT_EQ(out, "aborted.\n (BCM: Fault generated from MCU)");
    std::vector<uint16_t> want = {WRITE_B, FILL_B, FILL_B, FILL_B, FILL_B};
    EXPECT_EQ(commands(), want);
    EXPECT_TRUE(driver.resumes.empty());
}

TEST_F(Engine, VerifyComparesBytesAndStopsAtTheFirstDifference) {
    const uint8_t mem[] = {0x80, 0xFF, 0x7F, 0x00, 0xC3};
    ASSERT_EQ(IRAM_Fill(0x100000, 5, mem), 0);
    probe->clear_log();
    // Bytes of 0x80 and above verify like any other.
    EXPECT_EQ(FLASH_Verify(0x100000, 5, mem), 0);
    std::vector<uint16_t> all = {READ_B, DUMP_B, DUMP_B, DUMP_B, DUMP_B};
    EXPECT_EQ(commands(), all);

    probe->clear_log();
    const uint8_t third_differs[] = {0x80, 0xFF, 0x7E, 0x00, 0xC3};
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed([&] { EXPECT_EQ(FLASH_Verify(0x100000, 5, third_differs), 2); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              me + ": verify failed at 0x100002: read 0x7F, expected 0x7E\n")
        << "the first difference: its address, the value read, the value expected";
    std::vector<uint16_t> three = {READ_B, DUMP_B, DUMP_B};
    EXPECT_EQ(commands(), three);

    const uint8_t first_differs[] = {0x00};
    EXPECT_EQ(FLASH_Verify(0x100000, 1, first_differs), 2);
    // A read that ends in a bus error is an interface failure with its text.
    std::string out = printed([&] { EXPECT_EQ(FLASH_Verify(0x140000, 1, mem), 1); });
    EXPECT_EQ(out, "aborted.\n (BCM: Fault generated from MCU)");
}

TEST_F(Engine, TheEraseTurnsTheBusyIndicatorOncePer11RunningPolls) {
    start_job();
    driver.polls = 110;
    std::string out = printed([] { EXPECT_EQ(FLASH_Erase(), 0); });
    EXPECT_EQ(out.size(), 20u) << "10 steps of a character and a backspace";
    driver.polls = 0;
    EXPECT_EQ(printed([] { EXPECT_EQ(FLASH_Stop(), 0); }), "") << "start and stop wait silently";
}

TEST_F(Engine, WaitsAreBoundedOnThePortsClock) {
    start_job();
    driver.polls = 1000;
    const uint8_t data[] = {1};
    ASSERT_EQ(FLASH_Prog(0, 1, data), 0);
    // 1000 polls of the status lines take a few milliseconds of the board's time.
    EXPECT_EQ(bgnd_wait_stopped(500, 0, nullptr), 2);
    int16_t polls = 0;
    EXPECT_EQ(bgnd_wait_stopped(1000000, 0, &polls), 0);

    // A driver that never stops again: the wait gives up after its 30 s, as a failure.
    driver.polls = std::nullopt;
    ASSERT_EQ(FLASH_Prog(0, 1, data), 0);
    uint64_t before = probe->now_us();
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed([] { EXPECT_EQ(FLASH_Response(), 2); }), "");
    // The wait and its bound are named on stderr, and kept as the cause of the failure.
    const std::string cause =
        "the flash driver did not stop after the program command "
        "within 30 s (the target is left running)";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), me + ": " + cause + "\n");
    EXPECT_EQ(BPRG_Cause(), cause);
    uint64_t waited = probe->now_us() - before;
    EXPECT_GE(waited, BGND_WAIT_CMD_US);
    EXPECT_LT(waited, BGND_WAIT_CMD_US + 1000000);
    EXPECT_EQ(response_counter, 32767) << "saturates";
}

// The waits go by the clock of the port the interface runs on, also when the index that chose
// it is outside 1 and 2 (the command set takes LPT1 then): the board's time, not the wall clock.
TEST_F(Engine, WaitsAreBoundedOnTheClockOfThePortInUse) {
    for (int16_t port : {1, 3, 0, -1}) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(BPRG_Init(port, 0), 0) << port;
        testing::internal::GetCapturedStdout();
        driver.install(*board);
        driver.polls = 5;
        start_job();
        driver.polls = std::nullopt;
        const uint8_t data[] = {1};
        ASSERT_EQ(FLASH_Prog(0, 1, data), 0);
        uint64_t before = probe->now_us();
        EXPECT_EQ(bgnd_wait_stopped(200000, 0, nullptr), 2) << port;
        uint64_t waited = probe->now_us() - before;
        // The clock is read every 64 polls of 2 us each.
        EXPECT_GE(waited, 200000u) << port;
        EXPECT_LT(waited, 200000u + 64 * 2 + 10) << port;
    }
}

}  // namespace
