// bgndio before any port has been found: a process of its own, since the driver's state
// lives for the whole process and the other tests find a port.
#include "bgndcom.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

namespace {

// Counts every system call; opening fails as for a missing device.
class NoDevice : public host::SysCalls {
public:
    int calls = 0;
    int open(const char *, int) override { return ++calls, errno = ENOENT, -1; }
    int ioctl(int, unsigned long, void *) override { return ++calls, 0; }
    int close(int) override { return ++calls, 0; }
    int ioperm(unsigned long, unsigned long, int) override { return ++calls, 0; }
    uint8_t inb(uint16_t) override { return ++calls, 0; }
    void outb(uint8_t, uint16_t) override { ++calls; }
};

}  // namespace

TEST(BgndioNoPort, EveryOperationAnswersClass2AndTouchesNoPort) {
    NoDevice device;
    SysSwap swap(device);
    setenv("KAVLO_LPT2", "/dev/kavlo-test-no-such-port", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bdm_init(1, 0), 0x00020001u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/dev/kavlo-test-no-such-port"), std::string::npos) << err;
    EXPECT_EQ(device.calls, 1);  // the open

    EXPECT_EQ(bdm_clock(0x0000), 0x00020001u);
    EXPECT_EQ(bdm_step(), 0x00020001u);
    EXPECT_EQ(bdm_clk(17), 0x00020001u);
    EXPECT_EQ(bdm_stop(), 0x00020001u);
    EXPECT_EQ(bdm_getstat(), BDM_STAT_NOCABLE | BDM_STAT_NOPOWER);
    bdm_reset();
    bdm_reset1();
    // The command set passes the same answer on; BCM_Running reads "not running".
    uint8_t b = 0x77;
    EXPECT_EQ(BCM_ReadByte(0, &b), 0x00020001u);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(BCM_WriteByte(0, 1), 0x00020001u);
    EXPECT_EQ(BCM_WrReg("D0 ", 1), 0x00020001u);
    EXPECT_EQ(BCM_Go(), 0x00020001u);
    EXPECT_EQ(BCM_Running(), 0u);
    EXPECT_EQ(BCM_Init(2, 0), 0u);
    EXPECT_EQ(BCM_Nop(), 0x00020001u);
    setenv("KAVLO_LPT1", "/dev/kavlo-test-no-such-port", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(BCM_Init(1, 0), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(BCM_Stop(), 0x00020000u);  // the index of the port last asked for
    EXPECT_EQ(device.calls, 2);          // only the two opens
}
