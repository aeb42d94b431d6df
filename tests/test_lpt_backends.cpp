// The port layer: what the ppdev and direct I/O backends send to the device (through fake
// system calls), why a port cannot be used, the sim backend's fault list, the release at
// exit and on signals, and the delay unit.
#include "child_process.h"
#include "lower_fixtures.h"
#include "lpt_port.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The lines on stderr start with the running program's name: this test's.
const std::string me = program_invocation_short_name;

// Records every call as one line of text; fails the calls it is told to fail.
class RecordingSys : public host::SysCalls {
public:
    std::vector<std::string> calls;
    int open_errno = 0;              // open fails with this
    unsigned long fail_request = 0;  // this ioctl fails with fail_errno
    int fail_errno = 0;
    int ioperm_errno = 0;
    int flock_errno = 0;
    int device_gid = -1;  // stat finds the device with this group (-1: no device)
    uint8_t status = 0xC8;
    bool echo = false;  // also print each call on stderr (death tests)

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
    int stat(const char *, struct stat *st) override {
        if (device_gid < 0) return errno = ENOENT, -1;
        *st = {};
        st->st_gid = static_cast<gid_t>(device_gid);
        return 0;
    }
    int flock(int fd, int operation) override {
        note("flock " + std::to_string(fd) + (operation == (LOCK_EX | LOCK_NB) ? " EX|NB" : " ?"));
        if (flock_errno) return errno = flock_errno, -1;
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
    void outb(uint8_t value, uint16_t port) override {
        note("outb " + hex(value) + " " + hex(port));
    }

private:
    static std::string hex(unsigned long v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%02lX", v);
        return buf;
    }
    static std::string name(unsigned long request) {
        switch (request) {
            case PPEXCL:
                return "PPEXCL";
            case PPCLAIM:
                return "PPCLAIM";
            case PPRELEASE:
                return "PPRELEASE";
            case PPWCONTROL:
                return "PPWCONTROL";
            case PPRCONTROL:
                return "PPRCONTROL";
            case PPRSTATUS:
                return "PPRSTATUS";
            case PPWDATA:
                return "PPWDATA";
            default:
                return "?";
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
    EXPECT_EQ(lpt_base(1), 1);  // looked up again: no second open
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
    EXPECT_EQ(bdm_clock(0x0000), 0x0001FFFFu);  // DSO reads 0 throughout: status 1, data 1s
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
        int device_gid;
        const char *reason;
        bool closed;
    };
    // The permission hint names the device's own group (gid 7 is lp on Debian, 20 dialout).
    const Case cases[] = {
        {ENOENT, 0, 0, -1,
         "cannot open /dev/parport0: No such file or directory (is the "
         "parport_pc/ppdev module loaded? KAVLO_LPT1 can name another device, io:BASE, sim or "
         "ftdi)",
         false},
        {EACCES, 0, 0, 7,
         "Permission denied (the device belongs to group lp: sudo adduser "
         "$USER lp, then log in again)",
         false},
        {EACCES, 0, 0, 20, "(the device belongs to group dialout: sudo adduser $USER dialout",
         false},
        {EACCES, 0, 0, 0, "Permission denied (only root may use it", false},
        {0, PPCLAIM, EBUSY, -1,
         "cannot claim /dev/parport0: Device or resource busy (another "
         "driver such as lp holds the port)",
         true},
        {0, PPEXCL, ENOTTY, -1,
         "(not a ppdev parallel port device; KAVLO_LPT1 names the "
         "device to use)",
         true},
    };
    for (const Case &c : cases) {
        lpt_release_all();
        fake.calls.clear();
        fake.open_errno = c.open_errno;
        fake.fail_request = c.fail_request;
        fake.fail_errno = c.fail_errno;
        fake.device_gid = c.device_gid;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lpt_base(1), 0) << c.reason;
        EXPECT_EQ(lpt_base(1), 0) << c.reason;  // no second try, no second line
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(me + ": LPT1: ", 0), 0u) << err;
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
    EXPECT_EQ(fake.calls,
              (Lines{"open " + host::io_lock_path(0x378), "flock 7 EX|NB", "ioperm 0x378 3 1",
                     "outb 0x01 0x378", "inb 0x379", "inb 0x37A", "outb 0x0A 0x37A",
                     "outb 0x08 0x37A", "ioperm 0x378 3 0", "close 7"}));
}

// A port base is hexadecimal, with or without 0x: io:378 is LPT1's 0x378, never decimal 378.
TEST_F(LptBackend, DirectIoBasesAreHexadecimal) {
    const std::pair<const char *, uint16_t> cases[] = {
        {"io:378", 0x378},   {"io:0x378", 0x378}, {"io:0X3bc", 0x3BC}, {"io:278", 0x278},
        {"io:1000", 0x1000}, {"io:0100", 0x100},  {"io:fffd", 0xFFFD},
    };
    for (auto [value, base] : cases) {
        lpt_release_all();
        fake.calls.clear();
        setenv("KAVLO_LPT1", value, 1);
        EXPECT_EQ(lpt_base(1), base) << value;
        char ioperm[32];
        std::snprintf(ioperm, sizeof ioperm, "ioperm 0x%02X 3 1", base);
        EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), ioperm), fake.calls.end())
            << value;
    }
}

TEST_F(LptBackend, DirectIoRefusals) {
    struct Case {
        const char *value;
        int flock_errno;
        int ioperm_errno;
        const char *reason;
    };
    const Case cases[] = {
        {"io:", 0, 0, "is not a port base: KAVLO_LPT2=io:BASE takes it in hexadecimal"},
        {"io:0x", 0, 0, "is not a port base"},
        {"io:zz", 0, 0, "is not a port base"},
        {"io:ff", 0, 0, "is not a port base"},
        {"io:10000", 0, 0, "is not a port base"},
        {"io:0x10000", 0, 0, "is not a port base"},
        {"io:fffe", 0, 0, "is not a port base"},
        {"io: 378", 0, 0, "is not a port base"},
        {"io:+378", 0, 0, "is not a port base"},
        {"io:378h", 0, 0, "is not a port base"},
        {"io:278", EWOULDBLOCK, 0, "port 0x278 is busy: another program holds "},
        {"io:278", 0, EPERM, "ioperm 0x278: Operation not permitted (direct I/O needs root"},
    };
    for (const Case &c : cases) {
        lpt_release_all();
        fake.calls.clear();
        setenv("KAVLO_LPT2", c.value, 1);
        fake.flock_errno = c.flock_errno;
        fake.ioperm_errno = c.ioperm_errno;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lpt_base(2), 0) << c.value;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(me + ": LPT2: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Nothing reaches the port, and a lock file that was opened is closed again.
        for (const std::string &call : fake.calls)
            EXPECT_EQ(call.rfind("out", 0), std::string::npos) << call;
        bool opened = !fake.calls.empty() && fake.calls.front().rfind("open", 0) == 0;
        EXPECT_EQ(opened, fake.calls.size() > 0 && fake.calls.back() == "close 7") << c.value;
    }
}

// Plain system calls for the lock file, a pretend ioperm for the port.
class RealLockFakePort : public host::SysCalls {
public:
    int ioperm(unsigned long, unsigned long, int) override { return 0; }
    uint8_t inb(uint16_t) override { return 0xC8; }
    void outb(uint8_t, uint16_t) override {}
};

// Two programs on one io: base: the second is refused while the first holds the base, and
// the base is free again once the first has released it.
TEST(LptIoLock, ASecondUserOfTheBaseIsRefusedUntilTheFirstReleasesIt) {
    RealLockFakePort calls;
    SysSwap swap(calls);
    lpt_release_all();
    const uint16_t base = 0x2BC;  // no other test uses it
    std::string path = host::io_lock_path(base);
    setenv("KAVLO_LPT1", "io:2bc", 1);

    int other = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0) << path;
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lpt_base(1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, me + ": LPT1: port 0x2BC is busy: another program holds " + path + "\n");
    ::close(other);

    lpt_release_all();
    EXPECT_EQ(lpt_base(1), base);
    other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held while the port is open";
    lpt_release_all();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "free after the release";
    ::close(other);
    unsetenv("KAVLO_LPT1");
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
    EXPECT_EQ(err.rfind(me + ": LPT1: KAVLO_SIM_FAULT: unknown fault \"frozen\"", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fake.calls.empty());
    unsetenv("KAVLO_SIM_FAULT");
}

// KAVLO_SIM_MODCLK: the MODCLK pin of the board's MCU, which sets its watchdog's timeout.
TEST_F(LptBackend, SimBoardModclkSetting) {
    struct Case {
        const char *value;  // nullptr: not set
        int sypcr;          // after the board's reset; -1: the port is refused
    };
    const Case cases[] = {{nullptr, 0x84}, {"1", 0x84}, {"0", 0xC4}, {"low", -1}, {"00", -1}};
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    for (const Case &c : cases) {
        lpt_release_all();
        if (c.value)
            setenv("KAVLO_SIM_MODCLK", c.value, 1);
        else
            unsetenv("KAVLO_SIM_MODCLK");
        testing::internal::CaptureStderr();
        uint16_t base = lpt_base(1);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.sypcr < 0) {
            EXPECT_EQ(base, 0) << c.value;
            EXPECT_EQ(err, me + ": LPT1: KAVLO_SIM_MODCLK: \"" + c.value +
                               "\" is not 0 (MODCLK low) or 1 (high)\n");
        } else {
            ASSERT_NE(lpt_sim_board(), nullptr);
            bdm_init(0, 0);
            bdm_reset();                 // SWP = NOT MODCLK
            lpt_wait(lpt_base(1), 400);  // the SIM's reset stretch is over
            EXPECT_EQ(lpt_sim_board()->sypcr(), c.sypcr) << (c.value ? c.value : "unset");
            EXPECT_EQ(err, "");
        }
    }
    unsetenv("KAVLO_SIM_MODCLK");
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

// Each wait is on the port it is given: the board counts the units of its own port, a real
// port (here a fake ppdev one, looked up last) waits them on the monotonic clock.
TEST_F(LptBackend, DelayUnitIsAQuarterMicrosecondOnThePortGiven) {
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    uint16_t board = lpt_base(1);
    uint16_t ppdev = lpt_base(2);
    uint64_t board_before = lpt_clock_us(board);
    lpt_wait(board, 4000);
    EXPECT_EQ(lpt_clock_us(board), board_before + 1000);
    uint64_t before = lpt_clock_us(ppdev);
    lpt_wait(ppdev, 8000);
    EXPECT_GE(lpt_clock_us(ppdev) - before, 2000u);
    EXPECT_EQ(lpt_clock_us(board), board_before + 1000) << "the board's time stood still";
    before = lpt_clock_us(0);  // no port: the monotonic clock
    lpt_wait(0, 8000);
    EXPECT_GE(lpt_clock_us(0) - before, 2000u);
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

bool report_to_stderr(int sig) {
    std::fprintf(stderr, "[report %d]\n", sig);
    return true;
}

// The release on a signal: the program's report first, then the lines idle and the device
// released, then exit 128 + signal, at the next port access.
TEST_F(LptBackend, SignalReleasesThenExitsWith128PlusSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        EXPECT_EXIT(
            {
                fake.echo = true;
                uint16_t base = lpt_base(1);
                lpt_on_signal_exit(report_to_stderr);
                std::raise(sig);
                lpt_write_control(base, 0x0D);  // the next access ends the run
                std::fprintf(stderr, "not reached\n");
                std::exit(0);
            },
            testing::ExitedWithCode(128 + sig),
            "\\[report " + std::to_string(sig) +
                "\\]\n\\[ioctl 7 PPWCONTROL 0x08\\]\n\\[ioctl 7 PPRELEASE\\]\n\\[close 7\\]\n$");
    }
}

// A second signal releases from the handler and exits at once, saying so when nothing has been
// said yet; a second SIGPIPE or SIGXFSZ (every write to a closed pipe, or past the file size
// limit, raises one) is not a second signal, and neither is the first one that comes after the
// last port access: the exit then ends with 128 + signal.
TEST_F(LptBackend, TheSignalsThatFollow) {
    struct Case {
        int first, second;
        bool access;  // a port access after the signals
        int code;
        std::string report;  // the report's line; none when the handler itself released
        std::string said;    // the handler's line names this signal; "" for none
    } cases[] = {
        {SIGTERM, SIGINT, false, 128 + SIGINT, "", "SIGINT"},
        {SIGPIPE, SIGINT, false, 128 + SIGINT, "", "SIGINT"},
        {SIGPIPE, SIGPIPE, true, 128 + SIGPIPE, "\\[report 13\\]\n", ""},
        {SIGXFSZ, SIGXFSZ, true, 128 + SIGXFSZ, "\\[report 25\\]\n", ""},
        {SIGHUP, 0, false, 128 + SIGHUP, "\\[report 1\\]\n", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                fake.echo = true;
                uint16_t base = lpt_base(1);
                lpt_on_signal_exit(report_to_stderr);
                std::raise(c.first);
                if (c.second) std::raise(c.second);
                if (c.access) lpt_read_status(base);
                std::exit(0);
            },
            testing::ExitedWithCode(c.code),
            "^\\[open /dev/parport0\\]\n\\[ioctl 7 PPEXCL\\]\n\\[ioctl 7 PPCLAIM\\]\n" + c.report +
                "\\[ioctl 7 PPWCONTROL 0x08\\]\n\\[ioctl 7 PPRELEASE\\]\n\\[close 7\\]\n" +
                (c.said.empty() ? ""
                                : "test_lpt_backends: interrupted by " + c.said +
                                      ", a second signal: ended at once after the port's "
                                      "release\n") +
                "$")
            << c.first << " " << c.second;
    }
}

// A signal that the program was started with ignored (nohup) stays ignored.
TEST_F(LptBackend, ASignalIgnoredFromTheStartStaysIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            uint16_t base = lpt_base(1);
            lpt_on_signal_exit(report_to_stderr);
            std::raise(SIGHUP);
            lpt_read_status(base);
            std::fprintf(stderr, "went on\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^went on\n$");
}

// The simulated flash is written back at exit; when that fails, the exit status says so.
TEST_F(LptBackend, AFailedWriteBackOfTheSimulatedFlashEndsWithStatus4) {
    child_process::TempDir dir("lpt-test");
    std::string sub = dir.path("sub");
    std::filesystem::create_directory(sub);
    EXPECT_EXIT(
        {
            setenv("KAVLO_LPT1", "sim", 1);
            unsetenv("KAVLO_SIM_FAULT");
            setenv("KAVLO_SIM_FLASH", (sub + "/flash.bin").c_str(), 1);
            lpt_base(1);
            std::filesystem::remove_all(sub);  // nowhere to write it back
            std::exit(0);
        },
        testing::ExitedWithCode(LPT_EXIT_FLASH_FILE),
        "^[a-z_]+: KAVLO_SIM_FLASH: cannot write back .*/sub/flash.bin: No such file or "
        "directory \\(the file keeps what it held before this run\\)\n$");
    EXPECT_EXIT(
        {
            setenv("KAVLO_LPT1", "sim", 1);
            setenv("KAVLO_SIM_FLASH", dir.path("flash.bin").c_str(), 1);
            lpt_base(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
    unsetenv("KAVLO_SIM_FLASH");
}

TEST_F(LptBackend, SignalEndsALongWait) {
    EXPECT_EXIT(
        {
            fake.echo = true;
            lpt_base(1);
            std::raise(SIGTERM);
            lpt_wait(lpt_base(1), 0xFFFFFFFF);  // some 18 minutes
            std::exit(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "PPRELEASE");
}
