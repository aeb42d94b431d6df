// The engine in a fresh process, before any driver has answered: the initialisation against
// a board without power, and program commands before the first start.
#include "bgndprg.h"
#include "board.h"
#include "lpt_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(BgndInit, TriesAHundredTimesAndReportsTheLastFailureOnce) {
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", "nopower", 1);
    unsetenv("KAVLO_SIM_FLASH");
    testing::internal::CaptureStdout();
    EXPECT_EQ(BPRG_Init(1, 0), 2);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "aborted.\n  (BCM-Status: $0008 Power failed).");
    host::SimTarget *target = lpt_sim_target();
    ASSERT_NE(target, nullptr);
    // Each attempt starts the interface with two reset pulses, the second framed by two
    // writes of the data register.
    EXPECT_EQ(target->counts().data_writes, 200u);
}

TEST(FlashProg, RefusesEveryBlockBeforeTheFirstStart) {
    const uint8_t byte = 0;
    EXPECT_EQ(FLASH_Prog(0, 1, &byte), 2);
    EXPECT_EQ(FLASH_Prog(0, -1, &byte), 2);
}

}  // namespace
