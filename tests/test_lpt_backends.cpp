// The port layer: what the ppdev and direct I/O backends send to the device (through fake
// system calls), why a port cannot be used, the sim backend's fault list, the release at
// exit and on signals, and the delay unit.
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <csignal>
#include <cstdio>

namespace {

// Records every call as one line of text; fails the calls it is told to fail.
class RecordingSys : public host::SysCalls {
public:
    std::vector<std::string> calls;
    int open_errno = 0;                 // open fails with this
    unsigned long fail_request = 0;     // this ioctl fails with fail_errno
    int fail_errno = 0;
    int ioperm_errno = 0;
    uint8_t status = 0xC8;
    bool echo = false;                  // also print each call on stderr (death tests)

    int open(const char *path, int) override {
        note("open " + std::string(path));
        if (open_errno) return errno = open_errno, -1;
        return 7;
    }
    int ioctl(int fd, unsigned long request, void *arg) override {
        std::string line = "ioctl " + std::to_string(fd) + " " + name(request);
        if (request == PPWCONTROL || request == PPWDATA)
            line += " " + hex(*static_cast<unsigned char *>(arg));
        if (request == PPRSTATUS) *static_cast<unsigned char *>(arg) = status;
        if (request == PPRCONTROL) *static_cast<unsigned char *>(arg) = 0x0C;
        note(line);
        if (request == fail_request) return errno = fail_errno, -1;
        return 0;
    }
    int close(int fd) override {
        note("close " + std::to_string(fd));
        return 0;
    }
    int ioperm(unsigned long from, unsigned long num, int on) override {
        note("ioperm " + hex(from) + " " + std::to_string(num) + " " + std::to_string(on));
        if (ioperm_errno) return errno = ioperm_errno, -1;
        return 0;
    }
    uint8_t inb(uint16_t port) override {
        note("inb " + hex(port));
        return status;
    }
    void outb(uint8_t value, uint16_t port) override { note("outb " + hex(value) + " " + hex(port)); }

private:
    static std::string hex(unsigned long v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%02lX", v);
        return buf;
    }
    static std::string name(unsigned long request) {
        switch (request) {
        case PPEXCL: return "PPEXCL";
        case PPCLAIM: return "PPCLAIM";
        case PPRELEASE: return "PPRELEASE";
        case PPWCONTROL: return "PPWCONTROL";
        case PPRCONTROL: return "PPRCONTROL";
        case PPRSTATUS: return "PPRSTATUS";
        case PPWDATA: return "PPWDATA";
        default: return "?";
        }
    }
    void note(const std::string &line) {
        calls.push_back(line);
        if (echo) std::fprintf(stderr, "[%s]\n", line.c_str());
    }
};

using Lines = std::vector<std::string>;

class LptBackend : public testing::Test {
protected:
    void SetUp() override {
        lpt_release_all();
        unsetenv("KAVLO_LPT1");
        unsetenv("KAVLO_LPT2");
    }
    void TearDown() override {
        unsetenv("KAVLO_LPT1");
        unsetenv("KAVLO_LPT2");
    }
    RecordingSys fake;
    SysSwap swap{fake};
};

}  // namespace

// ---- ppdev ----

TEST_F(LptBackend, PpdevClaimsExclusivelyAndDrivesTheRegisters) {
    EXPECT_EQ(lpt_base(1), 1);
    EXPECT_EQ(lpt_base(1), 1);   // looked up again: no second open
    uint16_t base = lpt_base(1);
    lpt_write_control(base, 0x0D);
    EXPECT_EQ(lpt_read_status(base), 0xC8);
    EXPECT_EQ(lpt_read_control(base), 0x0C);
    lpt_write_data(base, 0xFE);
    lpt_release_all();
    EXPECT_EQ(fake.calls, (Lines{"open /dev/parport0", "ioctl 7 PPEXCL", "ioctl 7 PPCLAIM",
                                 "ioctl 7 PPWCONTROL 0x0D", "ioctl 7 PPRSTATUS",
                                 "ioctl 7 PPRCONTROL", "ioctl 7 PPWDATA 0xFE",
                                 "ioctl 7 PPWCONTROL 0x08", "ioctl 7 PPRELEASE", "close 7"}));
}

TEST_F(LptBackend, DevicePathFromTheEnvironmentPerPort) {
    setenv("KAVLO_LPT2", "/dev/parport3", 1);
    EXPECT_EQ(lpt_base(2), 2);
    EXPECT_EQ(fake.calls.front(), "open /dev/parport3");
    fake.calls.clear();
    EXPECT_EQ(lpt_base(1), 1);
    EXPECT_EQ(fake.calls.front(), "open /dev/parport0");
    EXPECT_EQ(lpt_base(0), 0);
    EXPECT_EQ(lpt_base(3), 0);
}

TEST_F(LptBackend, BgndioFrameOverPpdev) {
    bdm_init(0, 0);
    fake.calls.clear();
    EXPECT_EQ(bdm_clock(0x0000), 0x0001FFFFu);   // DSO reads 0 throughout: status 1, data 1s
    EXPECT_EQ(fake.calls.size(), 2u + 17 * 4);
    EXPECT_EQ(fake.calls[0], "ioctl 7 PPRSTATUS");
    EXPECT_EQ(fake.calls[1], "ioctl 7 PPRCONTROL");
    EXPECT_EQ(fake.calls[2], "ioctl 7 PPRSTATUS");
    EXPECT_EQ(fake.calls[3], "ioctl 7 PPWCONTROL 0x09");
    EXPECT_EQ(fake.calls[4], "ioctl 7 PPWCONTROL 0x08");
    EXPECT_EQ(fake.calls[5], "ioctl 7 PPWCONTROL 0x08");
}

TEST_F(LptBackend, UnusableDeviceGivesZeroAndOneLineWithAReason) {
    struct Case {
        int open_errno;
        unsigned long fail_request;
        int fail_errno;
        const char *reason;
        bool closed;
    };
    const Case cases[] = {
        {ENOENT, 0, 0, "cannot open /dev/parport0: No such file or directory", false},
        {EACCES, 0, 0, "Permission denied (add the user to the lp group)", false},
        {0, PPCLAIM, EBUSY, "cannot claim /dev/parport0: Device or resource busy (another "
                            "driver such as lp holds the port)", true},
        {0, PPEXCL, ENOTTY, "(not a ppdev parallel port device)", true},
    };
    for (const Case &c : cases) {
        lpt_release_all();
        fake.calls.clear();
        fake.open_errno = c.open_errno;
        fake.fail_request = c.fail_request;
        fake.fail_errno = c.fail_errno;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lpt_base(1), 0) << c.reason;
        EXPECT_EQ(lpt_base(1), 0) << c.reason;        // no second try, no second line
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("kavlo: LPT1: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(fake.calls.back() == "close 7", c.closed) << err;
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "open /dev/parport0"), 1);
    }
}

// ---- direct I/O ----

TEST_F(LptBackend, DirectIoUsesTheBaseAndItsTwoNeighbours) {
    setenv("KAVLO_LPT1", "io:0x378", 1);
    uint16_t base = lpt_base(1);
    EXPECT_EQ(base, 0x378);
    lpt_write_data(base, 0x01);
    EXPECT_EQ(lpt_read_status(base), 0xC8);
    lpt_read_control(base);
    lpt_write_control(base, 0x0A);
    lpt_release_all();
    EXPECT_EQ(fake.calls, (Lines{"ioperm 0x378 3 1", "outb 0x01 0x378", "inb 0x379",
                                 "inb 0x37A", "outb 0x0A 0x37A", "outb 0x08 0x37A",
                                 "ioperm 0x378 3 0"}));
}

TEST_F(LptBackend, DirectIoRefusals) {
    struct Case {
        const char *value;
        int ioperm_errno;
        const char *reason;
    };
    const Case cases[] = {
        {"io:", 0, "is not a port base"},
        {"io:zz", 0, "is not a port base"},
        {"io:0x10", 0, "is not a port base"},
        {"io:0x10000", 0, "is not a port base"},
        {"io:0x378", EPERM, "ioperm 0x378: Operation not permitted (direct I/O needs root"},
    };
    for (const Case &c : cases) {
        lpt_release_all();
        setenv("KAVLO_LPT2", c.value, 1);
        fake.ioperm_errno = c.ioperm_errno;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lpt_base(2), 0) << c.value;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("kavlo: LPT2: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// ---- sim ----

TEST_F(LptBackend, SimBoardFromTheFaultList) {
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_FAULT", "nopower", 1);
    EXPECT_EQ(lpt_base(1), 1);
    ASSERT_NE(lpt_sim_board(), nullptr);
    EXPECT_FALSE(lpt_sim_board()->powered());
    lpt_release_all();
    EXPECT_EQ(lpt_sim_board(), nullptr);

    setenv("KAVLO_SIM_FAULT", "nopower,frozen", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lpt_base(1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("kavlo: LPT1: KAVLO_SIM_FAULT: unknown fault \"frozen\"", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fake.calls.empty());
    unsetenv("KAVLO_SIM_FAULT");
}

TEST_F(LptBackend, BothPortsOnOneSimBoard) {
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_LPT2", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    EXPECT_EQ(lpt_base(1), 1);
    sim::Board *board = lpt_sim_board();
    EXPECT_EQ(lpt_base(2), 2);
    EXPECT_EQ(lpt_sim_board(), board);
}

// ---- delay unit ----

TEST_F(LptBackend, DelayUnitIsAQuarterMicrosecondAtLeast) {
    lpt_base(1);   // a fake ppdev port: waits on the monotonic clock
    uint16_t base = lpt_base(1);
    uint64_t before = lpt_clock_us(base);
    lpt_wait(8000);
    EXPECT_GE(lpt_clock_us(base) - before, 2000u);
}

// ---- release at exit and on signals ----

TEST_F(LptBackend, ReleasedAtExit) {
    EXPECT_EXIT(
        {
            fake.echo = true;
            lpt_base(1);
            std::exit(3);
        },
        testing::ExitedWithCode(3), "PPWCONTROL 0x08\\]\n\\[ioctl 7 PPRELEASE\\]\n\\[close 7\\]");
}

TEST_F(LptBackend, SignalReleasesThenExitsWith128PlusSignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                fake.echo = true;
                uint16_t base = lpt_base(1);
                std::raise(sig);
                lpt_write_control(base, 0x0D);   // the next access ends the run
                std::fprintf(stderr, "not reached\n");
                std::exit(0);
            },
            testing::ExitedWithCode(128 + sig),
            "PPWCONTROL 0x08\\]\n\\[ioctl 7 PPRELEASE\\]\n\\[close 7\\]\n$");
    }
}

TEST_F(LptBackend, SignalEndsALongWait) {
    EXPECT_EXIT(
        {
            fake.echo = true;
            lpt_base(1);
            std::raise(SIGTERM);
            lpt_wait(0xFFFFFFFF);   // some 18 minutes
            std::exit(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "PPRELEASE");
}
