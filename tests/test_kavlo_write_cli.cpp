// kavlo-write as a program on the simulated board, on the parallel port and on the USB
// cable: the flash it leaves is the one kavlo leaves for the same files (and srec_cat's
// reading of them), its verification, the failures kavlo also has, and its command line.
#include "srec_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using namespace child_process;
using namespace kavlo_test;

namespace {

class KavloWrite : public testing::Test {
protected:
    void SetUp() override {
        for (const char *f : {"flashdrv.s19", "app.s19", "app2.s19"})
            std::filesystem::copy_file(std::string(KAVLO_EXAMPLES) + "/" + f, tmp.path(f));
    }

    Env env(const std::string &port, const std::string &faults) const {
        return {{"KAVLO_LPT1", port},
                {"KAVLO_LPT2", unset},
                {"KAVLO_SIM_FLASH", flash_path()},
                {"KAVLO_SIM_FAULT", faults},
                {"KAVLO_SIM_ERASE_MS", "20"},
                {"KAVLO_SIM_MODCLK", unset}};
    }
    Result write(const std::vector<std::string> &args, const std::string &faults = "",
                 const std::string &port = "sim") {
        return run(KAVLO_WRITE_BIN, args, env(port, faults), tmp.dir());
    }
    Result kavlo(const std::vector<std::string> &args) {
        return run(KAVLO_BIN, args, env("sim", ""), tmp.dir());
    }

    std::string flash_path() const { return tmp.path("flash.bin"); }
    std::string flash() const { return read_file(flash_path()); }

    TempDir tmp{"kavlo-write"};
};

// Records with gaps of every size around the filled limit, at odd addresses and odd lengths,
// out of order, across the 512-byte blocks, in S2 and S3.
std::string gaps_file() {
    std::string text;
    uint32_t at = 0x20001;
    const uint32_t gaps[] = {0, 1, 2, 3, 31, 32, 33, 100, 0, 7, 600};
    const size_t lengths[] = {1, 2, 3, 17, 251, 200, 250, 5, 64, 33, 100};
    for (size_t i = 0; i < std::size(gaps); i++) {
        at += gaps[i];
        std::vector<uint8_t> data(lengths[i]);
        for (size_t k = 0; k < data.size(); k++) data[k] = uint8_t(at + k * 7);
        text += srec_line(i % 2 ? '3' : '2', at, data);
        at += uint32_t(data.size());
    }
    text += srec_line('2', 0x1FFF0, {1, 2, 3, 4, 5});  // below the others
    return text + srec_line('8', 0, {});
}

TEST_F(KavloWrite, LeavesKavlosImageOnBothCablesInEveryVerifyMode) {
    write_file(tmp.path("gaps.s19"), gaps_file());
    const std::vector<std::string> files = {"app.s19", "app2.s19", "gaps.s19"};
    Result k = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19", "/Fgaps.s19"});
    ASSERT_EQ(k.code, 0) << k.out;
    const std::string kavlos = flash();
    std::vector<std::string> paths;
    for (const std::string &f : files) paths.push_back(tmp.path(f));
    EXPECT_TRUE(kavlos == expected_flash(paths));

    // notready=3: every memory access answers "not ready" three times: the chained commands
    // are polled out and sent again, on the USB cable after the probe has found it.
    struct Case {
        const char *port, *verify, *verdict, *faults;
    } cases[] = {{"sim", "--verify=crc", "CRC equal", ""},
                 {"ftdi:sim", "--verify=crc", "CRC equal", ""},
                 {"sim", "--verify=read", "read back equal", ""},
                 {"ftdi:sim", "--verify=read", "read back equal", ""},
                 {"sim", "--verify=none", "not verified", ""},
                 {"ftdi:sim", "--verify=crc", "CRC equal", "notready=3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.verify + " " + c.faults);
        write_file(flash_path(), std::string(0x80000, '\0'));
        std::vector<std::string> args = {"-d", "flashdrv.s19", c.verify};
        args.insert(args.end(), files.begin(), files.end());
        Result r = write(args, c.faults, c.port);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("flash erased\n") + "app.s19: programmed 6000 bytes, " +
                             c.verdict + "\napp2.s19: programmed 3000 bytes, " + c.verdict +
                             "\ngaps.s19: programmed 931 bytes, " + c.verdict + "\n");
        EXPECT_TRUE(flash() == kavlos);
    }
}

TEST_F(KavloWrite, GapsAreFilledOnlyOverErasedCells) {
    // The first file programs 0x00 at 0x3010; the second has a gap of one byte there, which
    // must not be filled with 0xFF (a 0 cannot become 1 again: the driver would fail it).
    std::vector<uint8_t> low(16, 0x5A), high(15, 0xA5);
    write_file(tmp.path("one.s19"), srec_line('2', 0x3010, {0x00}) + srec_line('8', 0, {}));
    write_file(tmp.path("two.s19"),
               srec_line('2', 0x3000, low) + srec_line('2', 0x3011, high) + srec_line('8', 0, {}));
    Result r = write({"-d", "flashdrv.s19", "one.s19", "two.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(flash() == expected_flash({tmp.path("one.s19"), tmp.path("two.s19")}));

    // Appending: the flash is not known to be erased, so no gap is filled.
    std::string image(0x80000, '\xFF');
    image[0x4010] = '\x00';
    write_file(flash_path(), image);
    write_file(tmp.path("three.s19"),
               srec_line('2', 0x4000, low) + srec_line('2', 0x4011, high) + srec_line('8', 0, {}));
    r = write({"-d", "flashdrv.s19", "--append", "three.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "three.s19: programmed 31 bytes, CRC equal\n");
    std::copy(low.begin(), low.end(), image.begin() + 0x4000);
    std::copy(high.begin(), high.end(), image.begin() + 0x4011);
    EXPECT_TRUE(flash() == image);
}

TEST_F(KavloWrite, TakesS1RecordsWhichKavloRefuses) {
    std::vector<uint8_t> data(40);
    for (size_t k = 0; k < data.size(); k++) data[k] = uint8_t(k * 3);
    write_file(tmp.path("s1.s19"), srec_line('1', 0x1235, data) + srec_line('9', 0, {}));
    Result r = write({"-d", "flashdrv.s19", "s1.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(flash() == expected_flash({tmp.path("s1.s19")}));
}

// The faults that kavlo meets too, with the same outcome: the run fails (a weak cell only
// with verification), and the driver's result code is named.
TEST_F(KavloWrite, FaultCases) {
    write_file(tmp.path("outside.s19"),
               srec_line('2', 0x7FFFF, {0x00, 0x00}) + srec_line('8', 0, {}));
    write_file(tmp.path("other.s19"), srec_line('2', 0x10, {0x00, 0xFF}) + srec_line('8', 0, {}));
    std::string programmed(0x80000, '\xFF');
    programmed[0x11] = '\xF0';
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string faults, port, image;  // image: the flash before ("" none)
        int code;
        std::string out, err;  // out exact; err a part of standard error
    } cases[] = {
        {"a weak cell, found by the CRC",
         {"app.s19"},
         "stuck=0x100",
         "sim",
         "",
         1,
         "flash erased\napp.s19: programmed 6000 bytes, differs at 0x000100: flash 0xFF, file "
         "0xF9; 1 of 6000 bytes differ\n",
         ""},
        {"a weak cell, on the USB cable",
         {"app.s19"},
         "stuck=0x1700",
         "ftdi:sim",
         "",
         1,
         "flash erased\napp.s19: programmed 6000 bytes, differs at 0x001700: flash 0xFF, file "
         "0xAA; 1 of 6000 bytes differ\n",
         ""},
        {"a weak cell, not verified",
         {"--verify=none", "app.s19"},
         "stuck=0x100",
         "sim",
         "",
         0,
         "flash erased\napp.s19: programmed 6000 bytes, not verified\n",
         ""},
        {"a 0 to turn into 1",
         {"-a", "other.s19"},
         "",
         "sim",
         programmed,
         3,
         "",
         "kavlo-write: the flash driver reported failure after the program command for "
         "0x000010-0x000011: D0 = 0x00000005"},
        {"nodq5",
         {"-a", "other.s19"},
         "nodq5",
         "sim",
         programmed,
         3,
         "",
         "after the program command for 0x000010-0x000011: D0 = 0x00000008"},
        {"a file past the flash",
         {"-a", "outside.s19"},
         "",
         "sim",
         "",
         3,
         "",
         "after the program command for 0x07FFFF-0x080000: D0 = 0x00000004"},
        {"the driver refuses the chip",
         {"app.s19"},
         "drvstart",
         "sim",
         "",
         3,
         "",
         "kavlo-write: the flash driver reported failure after the start-up: D0 = 0x00000007"},
        {"the erase fails",
         {"app.s19"},
         "erase",
         "sim",
         "",
         3,
         "",
         "kavlo-write: the flash driver reported failure after the erase command: D0 = "
         "0x00000003"},
        {"no power",
         {"app.s19"},
         "nopower",
         "sim",
         "",
         3,
         "",
         "kavlo-write: the target is not ready (BCM-Status: $0008 Power failed); check the "
         "cable and the target's power\n"},
        {"a cable lost mid-block",
         {"app.s19"},
         "unplug=200",
         "ftdi:sim",
         "",
         3,
         "flash erased\n",
         "the flash is incomplete: run kavlo-write again once the cable is back"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(flash_path());
        if (!c.image.empty()) write_file(flash_path(), c.image);
        std::vector<std::string> args = {"-d", "flashdrv.s19"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = write(args, c.faults, c.port);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(KavloWrite, TheWatchdogIsTurnedOffAtTheStart) {
    // MODCLK low: the watchdog resets the target after 15.6 ms, unless it is turned off.
    Env e = env("sim", "");
    e["KAVLO_SIM_MODCLK"] = "0";
    Result r = run(KAVLO_WRITE_BIN, {"-d", "flashdrv.s19", "app.s19", "app2.s19"}, e, tmp.dir());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19"), tmp.path("app2.s19")}));
}

// A slow target (every memory access "not ready" for many polls, the USB cable's round trips)
// spends most of the watchdog's 15.6 ms from the reset on the start itself: the first access
// after it turns the watchdog off, as kavlo's does, so kavlo-write and kavlo-read -c take
// every target that kavlo takes (here, just below the limit where the start itself is late).
TEST_F(KavloWrite, ASlowTargetIsTakenWhereKavloTakesIt) {
    struct Case {
        const char *port, *faults;
    } cases[] = {{"ftdi:sim", "notready=20"}, {"sim", "notready=70"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.faults);
        std::filesystem::remove(flash_path());
        if (std::string(c.port) == "ftdi:sim") {  // kavlo is slow with the parallel cable's polls
            Result k =
                run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"}, env(c.port, c.faults), tmp.dir());
            EXPECT_NE(k.out.find("Programer normal terminated"), std::string::npos) << k.out;
            std::filesystem::remove(flash_path());
        }
        Result r = write({"-d", "flashdrv.s19", "app.s19"}, c.faults, c.port);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "flash erased\napp.s19: programmed 6000 bytes, CRC equal\n");
        EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));
        r = run(KAVLO_READ_BIN, {"-c", "app.s19"}, env(c.port, c.faults), tmp.dir());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "app.s19: equal, 6000 bytes\n");
    }
}

TEST_F(KavloWrite, ASignalMidRunEndsItWithTheFlashWrittenBack) {
    std::filesystem::copy_file(KAVLO_APP512K, tmp.path("big.s19"));
    Result r = run_and_signal(KAVLO_WRITE_BIN, {"-d", "flashdrv.s19", "big.s19"}, env("sim", ""),
                              tmp.dir(), "flash erased\n", SIGINT);
    EXPECT_EQ(r.code, 128 + SIGINT);
    EXPECT_EQ(r.out, "flash erased\n");
    EXPECT_EQ(r.err,
              "kavlo-write: interrupted by SIGINT while programming big.s19; the flash is "
              "incomplete: run kavlo-write again\n");
    EXPECT_EQ(flash().size(), 0x80000u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir()),
                            std::filesystem::directory_iterator()),
              5)
        << "the files and flash.bin: no temporary file is left";
}

// Standard output closed before the lines are out (kavlo-write ... | head -c 5): the SIGPIPE
// interrupts the run, with its line, also at the last file's line once the flash is written.
TEST_F(KavloWrite, AClosedStandardOutputInterruptsTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-a", "-d", "flashdrv.s19", "app.s19"},
         "printing the result; it did not reach standard output"},
        {{"-a", "--verify=none", "-d", "flashdrv.s19", "app.s19"},
         "printing the result; it did not reach standard output"},
        {{"-d", "flashdrv.s19", "app.s19"},
         "programming app.s19; the flash is incomplete: run kavlo-write again"},
        {{"-a", "-d", "flashdrv.s19", "app.s19", "app2.s19"},
         "programming app2.s19; the flash is incomplete: run kavlo-write again"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Command command;
        command.program = KAVLO_WRITE_BIN;
        command.args = c.args;
        command.env = env("sim", "");
        command.cwd = tmp.dir();
        command.output_closed = true;
        Result r = run(command);
        EXPECT_EQ(r.code, 128 + SIGPIPE) << r.err;
        EXPECT_EQ(r.err, "kavlo-write: interrupted by SIGPIPE while " + c.said + "\n");
    }
}

TEST_F(KavloWrite, CommandLineAndFileRefusalsTouchNoPort) {
    write_file(tmp.path("twice.s19"),
               srec_line('2', 0x10, {1, 2}) + srec_line('2', 0x11, {3}) + srec_line('8', 0, {}));
    write_file(tmp.path("twice2.s19"), srec_line('2', 0x10, {1, 2, 3}) +
                                           srec_line('2', 0x11, {4, 5}) + srec_line('8', 0, {}));
    write_file(tmp.path("cut.s19"), srec_line('2', 0x10, {1, 2}));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"app.s19"}, 2, "kavlo-write: no flash driver: give -d DRIVER\n"},
        {{"-d", "flashdrv.s19"}, 2, "kavlo-write: no file to program\n"},
        {{"-d", "flashdrv.s19", "--verify=fast", "app.s19"},
         2,
         "kavlo-write: --verify takes crc, read or none, not 'fast'\n"},
        {{"-d", "flashdrv.s19", "-p", "3", "app.s19"},
         2,
         "kavlo-write: port must be 1 or 2, not '3'\n"},
        {{"-d", "flashdrv.s19", "-s", "16", "app.s19"},
         2,
         "kavlo-write: speed must be 0 to 15, not '16'\n"},
        {{"-d", "flashdrv.s19", "-x", "app.s19"}, 2, "kavlo-write: unknown option '-x'\n"},
        {{"-d"}, 2, "kavlo-write: option '-d' needs a value\n"},
        {{"-d", "missing.s19", "app.s19"}, 4, "kavlo-write: cannot read missing.s19: "},
        // A file behind -- is checked as every other.
        {{"-d", "flashdrv.s19", "app.s19", "--", "missing.s19"},
         4,
         "kavlo-write: cannot read missing.s19: "},
        {{"-d", "flashdrv.s19", "--", ""}, 2, "kavlo-write: a file name is empty\n"},
        {{"-d", "flashdrv.s19", "cut.s19"}, 4, "kavlo-write: cut.s19: no end record"},
        {{"-d", "flashdrv.s19", "twice.s19"},
         4,
         "kavlo-write: twice.s19: 1 byte is given twice with different values"},
        {{"-d", "flashdrv.s19", "twice2.s19"},
         4,
         "kavlo-write: twice2.s19: 2 bytes are given twice with different values"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = write(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("Try 'kavlo-write --help'"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(flash_path()));
    }
    Result help = write({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: kavlo-write ", 0), 0u);
    Result version = write({"--version"});
    EXPECT_EQ(version.out, "kavlo-write " KAVLO_VERSION "\n");
}

TEST_F(KavloWrite, ProgressOnATerminalOnly) {
    Command c;
    c.program = KAVLO_WRITE_BIN;
    c.args = {"-d", "flashdrv.s19", "app.s19"};
    c.env = env("sim", "");
    c.cwd = tmp.dir();
    c.stderr_on_terminal = true;
    Result r = run(c);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("100%  6000 of 6000 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(write({"-d", "flashdrv.s19", "app.s19"}).err, "");
}

}  // namespace

namespace {

// kavlo-read -c on the target's CRC, which it shares with kavlo-write: the same lines as a
// comparison by reading, and one line on stderr where the CRC cannot run.
TEST_F(KavloWrite, KavloReadComparesByTheSameCrc) {
    ASSERT_EQ(write({"-d", "flashdrv.s19", "app.s19", "app2.s19"}).code, 0);
    Env e = env("sim", "");
    Result r = run(KAVLO_READ_BIN, {"-c", "app.s19", "app2.s19"}, e, tmp.dir());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "app.s19: equal, 6000 bytes\napp2.s19: equal, 3000 bytes\n");
    EXPECT_EQ(r.err, "");

    std::string f = flash();
    f[0x123] = char(f[0x123] ^ 0x10);
    write_file(flash_path(), f);
    r = run(KAVLO_READ_BIN, {"-c", "app.s19"}, e, tmp.dir());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind("app.s19: differs at 0x000123: target ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("; 1 of 6000 bytes differ\n"), std::string::npos) << r.out;

    write_file(tmp.path("high.s19"),
               srec_line('3', 0x1FFFF0, std::vector<uint8_t>(0x20, 0x00)) + srec_line('7', 0, {}));
    r = run(KAVLO_READ_BIN, {"-c", "high.s19"}, e, tmp.dir());
    EXPECT_EQ(r.code, 3) << "no memory at 0x1FFFF0: a bus error";
    EXPECT_EQ(r.err.rfind("kavlo-read: the target cannot compute the CRC (the files cover "
                          "0x200000-0x2007FF, where it would run); compared by reading every "
                          "byte\n",
                          0),
              0u)
        << r.err;
}

}  // namespace

namespace {

// A second driver written from the mailbox's description alone (tests/altdrv): 1001 bytes of
// buffer at an odd address, the reset's clock. kavlo and kavlo-write leave the same flash
// with it, and its result codes come through.
TEST_F(KavloWrite, AnIndependentDriverWorksWithBothPrograms) {
    std::filesystem::copy_file(KAVLO_ALTDRV, tmp.path("altdrv.s19"));
    write_file(tmp.path("gaps.s19"), gaps_file());
    Result k = kavlo({"/Daltdrv.s19", "/Fapp.s19", "/Fapp2.s19", "/Fgaps.s19", "/V"});
    ASSERT_EQ(k.code, 0) << k.out;
    EXPECT_EQ(k.out.find("ERROR"), std::string::npos) << k.out;
    const std::string kavlos = flash();
    EXPECT_TRUE(kavlos ==
                expected_flash({tmp.path("app.s19"), tmp.path("app2.s19"), tmp.path("gaps.s19")}));
    for (const char *port : {"sim", "ftdi:sim"}) {
        SCOPED_TRACE(port);
        write_file(flash_path(), std::string(0x80000, '\0'));
        Result r = write({"-d", "altdrv.s19", "app.s19", "app2.s19", "gaps.s19"}, "", port);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(flash() == kavlos);
    }
    write_file(tmp.path("outside.s19"),
               srec_line('2', 0x7FFFF, {0x00, 0x00}) + srec_line('8', 0, {}));
    Result r = write({"-d", "altdrv.s19", "-a", "outside.s19"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("D0 = 0x00000014"), std::string::npos) << r.err;
}

}  // namespace
