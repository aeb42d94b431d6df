// kavlo as a program on the simulated board: its command line, the failure table of a run
// with its exact texts and exit codes, and full runs whose flash is compared with what
// srec_cat makes of the same files.
#include "srec_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <cctype>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace child_process;
using namespace kavlo_test;

namespace {

const std::string banner = "KAVLO  CPU32 BDM Flash Programmer  Version " KAVLO_VERSION
                           "\n"
                           "Copyright (c) 2026 The kavlo developers\n\n";

const std::string usage =
    "  Usage: KAVLO [/Pp] [/Sd] [/A] /Ddriver [../Ffile]\n"
    "   /Pn: Port= 1 or 2 (Default= 1)\n"
    "   /Sn: Speed: 0..15 (Default= 0)\n"
    "   /A: Append Files (without erase)\n"
    "   /V: Verify after programing\n"
    "   /Ddriver: driver to program and erase flash program\n"
    "   /Ffile: application (S-Record)-file\n";

const std::string init = "  Initialise port 1 at speed 0...done.\n";
const std::string load = "  Load driver [FLASHDRV.S19]...done.\n";
const std::string erase = "  Erase Flash...done.\n";
const std::string bgnd_error = "aborted.\n\n  >>> ERROR: BGND-Error. Check connections and power!";
const std::string path_error = "aborted.\n\n  >>> ERROR: Check path and filename!";
const std::string format_error = "aborted.\n\n  >>> ERROR: Unknown file format!";
const std::string normal_end = "Programer normal terminated.";

// The busy indicator's steps: one of - \ | / followed by a backspace.
bool busy_step_at(const std::string &out, size_t i) {
    return i + 1 < out.size() && out[i + 1] == '\b' &&
           (out[i] == '-' || out[i] == '\\' || out[i] == '|' || out[i] == '/');
}

std::string without_busy(const std::string &out) {
    std::string text;
    for (size_t i = 0; i < out.size(); i++) {
        if (busy_step_at(out, i))
            i++;
        else
            text += out[i];
    }
    return text;
}

size_t busy_steps(const std::string &out) {
    size_t steps = 0;
    for (size_t i = 0; i < out.size(); i++)
        if (busy_step_at(out, i)) steps++, i++;
    return steps;
}

const std::string elapsed = " Elapsed time Ns.\n";

class Kavlo : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(KAVLO_EXAMPLES "/flashdrv.s19", tmp.path("flashdrv.s19"));
        std::filesystem::copy_file(KAVLO_EXAMPLES "/app.s19", tmp.path("app.s19"));
        std::filesystem::copy_file(KAVLO_EXAMPLES "/app2.s19", tmp.path("app2.s19"));
    }

    // times and reset: KAVLO_SIM_FLASH_TIMES and KAVLO_SIM_FLASH_RESET ("" for the default).
    Result kavlo(const std::vector<std::string> &args, const std::string &faults = "",
                 const std::string &times = "", const std::string &reset = "") {
        Result r = run(KAVLO_BIN, args,
                       {{"KAVLO_LPT1", "sim"},
                        {"KAVLO_SIM_FLASH", flash_path()},
                        {"KAVLO_SIM_FAULT", faults},
                        {"KAVLO_SIM_ERASE_MS", "20"},
                        {"KAVLO_SIM_FLASH_TIMES", times},
                        {"KAVLO_SIM_FLASH_RESET", reset}},
                       tmp.dir());
        r.out = timeless(without_busy(r.out));
        return r;
    }

    std::string flash_path() const { return tmp.path("flash.bin"); }
    std::string flash() const { return read_file(flash_path()); }

    TempDir tmp;
};

TEST_F(Kavlo, CommandLineRefusalsTouchNoPort) {
    const std::string nodriver = "\n  >>> ERROR: No driver file found!\n\n" + usage;
    const std::string unknown = "\n  >>> ERROR: Unknown Parameter!\n\n" + usage;
    const std::string portspeed = "\n  >>> ERROR: Check Port and Speed!\n";
    const std::string name40(40, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, nodriver},
        {{"/D"}, nodriver},
        {{"/Ddrv.s19", "app.s19"}, usage},
        {{"/X", "/Ddrv.s19"}, unknown},
        {{"/", "/Ddrv.s19"}, unknown},
        {{"/P0", "/Ddrv.s19"}, portspeed},
        {{"/P3", "/Ddrv.s19"}, portspeed},
        {{"/P", "/Ddrv.s19"}, portspeed},
        {{"/Pabc", "/Ddrv.s19"}, portspeed},
        {{"/P65537", "/Ddrv.s19"}, portspeed},
        {{"/S16", "/Ddrv.s19"}, portspeed},
        {{"/D" + name40}, "\n  >>> ERROR: File name too long (max. 39 characters)!\n"},
        {{"/Dd", "/F" + name40}, "\n  >>> ERROR: File name too long (max. 39 characters)!\n"},
        {{"/Dd", "/Fa", "/Fb", "/Fc", "/Fd", "/Fe"}, "\n  >>> ERROR: Too many files (max. 4)!\n"},
    };
    for (auto &c : cases) {
        Result r = kavlo(c.args);
        EXPECT_EQ(r.out, banner + c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args);
        EXPECT_FALSE(std::filesystem::exists(flash_path())) << testing::PrintToString(c.args);
    }
    // Standard error names the name that is too long, and the way round the limit.
    EXPECT_EQ(kavlo({"/Dd", "/F" + name40}).err,
              "kavlo: the name of /F has 40 characters, at most 39 fit: " + name40 +
                  "; give it relative to the current folder, or through a shorter symbolic link\n");
}

// S-record writers use lower-case hex digits too: random files of data records, all in lower
// case or with the case of each letter drawn, are programmed as srec_cat reads them. The seed
// is printed (KAVLO_TEST_SEED=N replays it), and a file that fails is kept beside the test.
TEST_F(Kavlo, LowerAndMixedCaseFilesProgramAsSrecCatReadsThem) {
    const char *given = std::getenv("KAVLO_TEST_SEED");
    const unsigned seed =
        given ? static_cast<unsigned>(std::strtoul(given, nullptr, 0)) : std::random_device{}();
    std::printf("seed %u (replay: KAVLO_TEST_SEED=%u)\n", seed, seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int file = 0; file < 4; file++) {
        const bool all_lower = file % 2 == 0;
        std::string text;
        uint32_t adr = below(0x1000);
        for (int record = 0; record < 24; record++) {
            std::vector<uint8_t> data(below(33));
            for (uint8_t &b : data) b = static_cast<uint8_t>(below(256));
            std::string line = srec_line(below(2) ? '2' : '3', adr, data);
            for (size_t i = 2; i < line.size(); i++)
                if (std::isupper(static_cast<unsigned char>(line[i])) && (all_lower || below(2)))
                    line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
            text += line;
            adr += static_cast<uint32_t>(data.size()) + below(3) * below(0x400);
        }
        text += srec_line('8', 0, {0, 0, 0});
        const std::string name = "case" + std::to_string(file) + ".s19";
        write_file(tmp.path(name), text);
        std::filesystem::remove(flash_path());
        Result r = kavlo({"/Dflashdrv.s19", "/F" + name, "/V"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "") << name;
        const bool same = flash() == expected_flash({tmp.path(name)});
        EXPECT_TRUE(same) << name << " of seed " << seed;
        if (!same)
            write_file("lower-case-" + std::to_string(seed) + "-" + std::to_string(file) + ".s19",
                       text);
    }
}

TEST_F(Kavlo, FullRunWithVerifyThenAppend) {
    // Lower-case names: shown in upper case, opened as typed.
    Result r = kavlo({"/dflashdrv.s19", "/fapp.s19", "/v"});
    EXPECT_EQ(r.out, banner + init + load + erase +
                         "  Programing flash [APP.S19] and verify...done.\n" + normal_end +
                         elapsed);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));

    r = kavlo({"/A", "/Dflashdrv.s19", "/Fapp2.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [APP2.S19]...done.\n" + normal_end +
                         elapsed);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19"), tmp.path("app2.s19")}));

    // Appending nothing changes nothing.
    std::string before = flash();
    r = kavlo({"/Dflashdrv.s19", "/A"});
    EXPECT_EQ(r.out, banner + init + load + normal_end + elapsed);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == before);

    // A run without files erases.
    r = kavlo({"/Dflashdrv.s19"});
    EXPECT_EQ(r.out, banner + init + load + erase + normal_end + elapsed);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));
}

TEST_F(Kavlo, TheSampleDriverProgramsTheTypicalAndTheSlowestChip) {
    // The slowest chip: every word program takes 300 us, the erase 8 times its 20 ms.
    struct Case {
        const char *times, *reset;
    } cases[] = {{"", ""}, {"typ", "1"}, {"max", ""}, {"max", "0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.times) + " " + c.reset);
        std::filesystem::remove(flash_path());
        Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19", "/V"}, "", c.times, c.reset);
        EXPECT_EQ(r.out, banner + init + load + erase +
                             "  Programing flash [APP.S19] and verify...done.\n" +
                             "  Programing flash [APP2.S19] and verify...done.\n" + normal_end +
                             elapsed);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19"), tmp.path("app2.s19")}));
    }
}

TEST_F(Kavlo, BadFlashSettingsMakeThePortUnusable) {
    struct Case {
        const char *times, *reset, *err;
    } cases[] = {
        {"slow", "", "kavlo: LPT1: KAVLO_SIM_FLASH_TIMES: \"slow\" is neither typ nor max\n"},
        {"", "yes", "kavlo: LPT1: KAVLO_SIM_FLASH_RESET: \"yes\" is neither 1 nor 0\n"},
    };
    for (const Case &c : cases) {
        Result r = kavlo({"/Dflashdrv.s19"}, "", c.times, c.reset);
        EXPECT_EQ(r.out,
                  banner + "  Initialise port 1 at speed 0...aborted.\n  (BCM: Fault port LPT1.)" +
                      "\n\n  >>> ERROR: Check connections and power!" + elapsed);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// The watchdog runs from every reset, 15.6 ms with either MODCLK level: kavlo turns it off
// right after the start, so the whole run passes on both boards. A part whose SYPCR answers a
// bus error goes on as before, said on stderr (the sample driver then fails at its own write
// of SYPCR). At /S-1, 0.56 s a frame, the watchdog resets the target before the first
// command after the reset is through: every attempt of the initialisation fails.
TEST_F(Kavlo, TheWatchdogAtTakeover) {
    auto run_kavlo = [&](const std::vector<std::string> &args, const std::string &modclk,
                         const std::string &faults = "") {
        std::filesystem::remove(flash_path());
        Result r = run(KAVLO_BIN, args,
                       {{"KAVLO_LPT1", "sim"},
                        {"KAVLO_SIM_FLASH", flash_path()},
                        {"KAVLO_SIM_FAULT", faults},
                        {"KAVLO_SIM_ERASE_MS", "20"},
                        {"KAVLO_SIM_MODCLK", modclk}},
                       tmp.dir());
        r.out = timeless(without_busy(r.out));
        return r;
    };
    for (const char *modclk : {"1", "0"}) {
        Result r = run_kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/V"}, modclk);
        EXPECT_EQ(r.out, banner + init + load + erase +
                             "  Programing flash [APP.S19] and verify...done.\n" + normal_end +
                             elapsed)
            << "MODCLK " << modclk;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));
    }

    Result r = run_kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "1", "nointegration");
    EXPECT_EQ(r.out, banner + init + "  Load driver [FLASHDRV.S19]..." +
                         "\n\n  >>> ERROR: BGND-Error: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "kavlo: cannot turn the target's watchdog off (a bus error at SYPCR, 0xFFFA21); a "
              "driver that does not turn it off or service it is reset at its timeout\n");

    for (const char *modclk : {"1", "0"}) {
        r = run_kavlo({"/S-1", "/Dflashdrv.s19", "/Fapp.s19"}, modclk);
        EXPECT_EQ(r.out, banner + "  Initialise port 1 at speed -1...aborted.\n" +
                             "  (BCM-Status: $0001 Reset/Freeze failed)." +
                             "\n\n  >>> ERROR: Check connections and power!" + elapsed)
            << "MODCLK " << modclk;
        EXPECT_EQ(r.code, 1);
    }
}

TEST_F(Kavlo, TheBusyIndicatorTurnsDuringEraseAndProgramming) {
    Result r =
        run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"},
            {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", flash_path()}, {"KAVLO_SIM_FAULT", ""}},
            tmp.dir());
    ASSERT_EQ(r.code, 0) << r.out;
    size_t erase_at = r.out.find("  Erase Flash...");
    size_t prog_at = r.out.find("  Programing flash [APP.S19]...");
    ASSERT_NE(erase_at, std::string::npos);
    ASSERT_NE(prog_at, std::string::npos);
    // The erase keeps the target running for 20000 polls of the default driver.
    EXPECT_GT(busy_steps(r.out.substr(erase_at, prog_at - erase_at)), 1000u);
    // One step per 11 records read; app.s19 has 191 lines, and the cycle goes on from the erase.
    size_t prog_steps = busy_steps(r.out.substr(prog_at));
    EXPECT_GE(prog_steps, 17u);
    EXPECT_LE(prog_steps, 18u);
}

TEST_F(Kavlo, FilesKeepTheirOrderAndAFailedFileDoesNotEndTheRun) {
    Result r = kavlo({"/Dflashdrv.s19", "/Fmissing.s19", "/Fapp.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [MISSING.S19]..." +
                         path_error + "\n\n" + "  Programing flash [APP.S19]...done.\n" +
                         "  Programing flash [APP.S19]...done.\n" + normal_end + elapsed);
    EXPECT_EQ(r.code, 0);
    // The second time over the same data programs nothing new: NOR bits only clear.
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));

    // A directory is not a file to program.
    std::filesystem::create_directory(tmp.path("dir.s19"));
    r = kavlo({"/Dflashdrv.s19", "/A", "/Fdir.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [DIR.S19]..." + path_error +
                         "\n\n" + normal_end + elapsed);
}

TEST_F(Kavlo, TheInitialisationFailsWithoutPowerOrCable) {
    Result r = kavlo({"/Dflashdrv.s19"}, "nopower");
    EXPECT_EQ(r.out, banner + "  Initialise port 1 at speed 0..." +
                         "aborted.\n  (BCM-Status: $0008 Power failed)." +
                         "\n\n  >>> ERROR: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);

    // A port that cannot be opened: its fault names it, and a line on stderr says why.
    r = run(KAVLO_BIN, {"/P2", "/Dflashdrv.s19"},
            {{"KAVLO_LPT2", tmp.path("no-such-parport")}, {"KAVLO_SIM_FLASH", flash_path()}},
            tmp.dir());
    EXPECT_EQ(timeless(r.out), banner + "  Initialise port 2 at speed 0..." +
                                   "aborted.\n  (BCM: Fault port LPT2.)" +
                                   "\n\n  >>> ERROR: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("LPT2"), std::string::npos) << r.err;

    // Without the cable the power line reads missing as well.
    r = kavlo({"/Dflashdrv.s19", "/S3"}, "nocable");
    EXPECT_EQ(r.out, banner + "  Initialise port 1 at speed 3..." +
                         "aborted.\n  (BCM-Status: $000C Cable disconnected)." +
                         "\n\n  >>> ERROR: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
}

TEST_F(Kavlo, DriverFailures) {
    std::string driver = read_file(tmp.path("flashdrv.s19"));
    std::vector<std::string> lines;
    for (size_t at = 0; at < driver.size();) {
        size_t nl = driver.find('\n', at);
        lines.push_back(driver.substr(at, nl - at + 1));
        at = nl + 1;
    }
    // Without its end record; cut short before the end record; with a 16-bit record.
    std::string no_end, truncated;
    for (size_t i = 0; i + 1 < lines.size(); i++) no_end += lines[i];
    for (size_t i = 0; i < 4; i++) truncated += lines[i];
    truncated += lines.back();
    write_file(tmp.path("noend.s19"), no_end);
    write_file(tmp.path("short.s19"), truncated);
    write_file(tmp.path("s1.s19"), "S10510000102E7\n" + lines.back());

    const std::string prefix = banner + init;
    const std::string target_error = "\n\n  >>> ERROR: BGND-Error: Check connections and power!";
    struct Case {
        std::string file, faults, out;
    } cases[] = {
        {"nodrv.s19", "", "  Load driver [NODRV.S19]..." + path_error},
        {"s1.s19", "",
         "  Load driver [S1.S19]...\n\nERROR (rec type): S10510000102E7\n" + format_error},
        {"noend.s19", "", "  Load driver [NOEND.S19]..." + format_error},
        {"short.s19", "", "  Load driver [SHORT.S19]..." + target_error},
        {"flashdrv.s19", "drvstart", "  Load driver [FLASHDRV.S19]..." + target_error},
    };
    for (auto &c : cases) {
        Result r = kavlo({"/D" + c.file, "/Fapp.s19"}, c.faults);
        EXPECT_EQ(r.out, prefix + c.out + elapsed) << c.file;
        EXPECT_EQ(r.code, 1) << c.file;
    }
}

TEST_F(Kavlo, EraseFailureEndsTheRun) {
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "erase");
    EXPECT_EQ(r.out, banner + init + load + "  Erase Flash..." + bgnd_error + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));
}

TEST_F(Kavlo, OnlyVerificationFindsAStuckByte) {
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "stuck=0x123");
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [APP.S19]...done.\n" +
                         normal_end + elapsed);
    std::string expected = expected_flash({tmp.path("app.s19")});
    ASSERT_NE(expected[0x123], '\xFF');
    expected[0x123] = '\xFF';
    EXPECT_TRUE(flash() == expected);

    r = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/V"}, "stuck=0x123");
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [APP.S19] and verify..." +
                         bgnd_error + "\n\n" + normal_end + elapsed);
    EXPECT_EQ(r.code, 0);
}

TEST_F(Kavlo, ProgrammingFailuresOfTheDriver) {
    // A buffer below 512 bytes refuses the full blocks; one of 512 or more takes them.
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "buffer=511");
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [APP.S19]..." + bgnd_error +
                         "\n\n" + normal_end + elapsed);
    r = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/V"}, "buffer=512");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("aborted"), std::string::npos) << r.out;

    // Programming over data that is not erased needs bits set: the driver fails it.
    write_file(tmp.path("other.s19"), srec_line('2', 0x10, {0x00, 0xFF}) + srec_line('8', 0, {}));
    r = kavlo({"/A", "/Dflashdrv.s19", "/Fother.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [OTHER.S19]..." + bgnd_error +
                         "\n\n" + normal_end + elapsed);

    // Outside the 512 KiB of flash.
    write_file(tmp.path("outside.s19"),
               srec_line('2', 0x7FFFF, {0x00, 0x00}) + srec_line('8', 0, {}));
    r = kavlo({"/A", "/Dflashdrv.s19", "/Foutside.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [OUTSIDE.S19]..." + bgnd_error +
                         "\n\n" + normal_end + elapsed);
}

TEST_F(Kavlo, AProgramThatNeedsAZeroTurnedIntoOneFailsEitherWay) {
    // Byte 0x11 holds 0xF0: programming 0xFF there needs bits 3-0 set. The chip ends that
    // with DQ5 (the driver's code 5), or, with nodq5, as a success with the bits still 0,
    // which the driver's read-back finds (code 8).
    write_file(tmp.path("other.s19"), srec_line('2', 0x10, {0x00, 0xFF}) + srec_line('8', 0, {}));
    const std::pair<const char *, const char *> cases[] = {{"", "5"}, {"nodq5", "8"}};
    for (auto [faults, code] : cases) {
        std::string image(0x80000, '\xFF');
        image[0x11] = '\xF0';
        write_file(flash_path(), image);
        Result r = kavlo({"/A", "/Dflashdrv.s19", "/Fother.s19"}, faults);
        EXPECT_EQ(r.out, banner + init + load + "  Programing flash [OTHER.S19]..." + bgnd_error +
                             "\n\n" + normal_end + elapsed);
        EXPECT_NE(r.err.find(std::string("after the program command: D0 = 0x0000000") + code),
                  std::string::npos)
            << faults << ": " << r.err;
        EXPECT_EQ(flash().substr(0x10, 2), std::string("\x00\xF0", 2)) << faults;
    }
}

TEST_F(Kavlo, ARejectedLineKeepsTheBlocksBeforeIt) {
    // 600 bytes in records of 100 (a block of 500, then one of 100), then a bad line: the
    // first block is programmed,
    // the second, still being gathered, is dropped.
    std::string app;
    std::vector<uint8_t> data(100);
    for (uint32_t rec = 0; rec < 6; rec++) {
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(rec * 100 + i);
        app += srec_line('3', 0x1000 + rec * 100, data);
    }
    app += "S20800100001020304DC\n" + srec_line('7', 0, {});
    write_file(tmp.path("bad.s19"), app);
    Result r = kavlo({"/Dflashdrv.s19", "/Fbad.s19"});
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [BAD.S19]..." +
                         "\n\nERROR (checksum): S20800100001020304DC\n" + format_error + "\n\n" +
                         normal_end + elapsed);
    EXPECT_EQ(r.code, 0);
    std::string f = flash();
    for (uint32_t a = 0; a < 600; a++) {
        // Records of 100 bytes: five fit a block (500), the sixth starts the next one.
        char want = a < 500 ? static_cast<char>(a) : '\xFF';
        ASSERT_EQ(f[0x1000 + a], want) << "at " << a;
    }
}

}  // namespace

namespace {

TEST_F(Kavlo, TheFlashFileIsCreatedErasedAndRefusedWhenItIsNoImage) {
    Result r = kavlo({"/Dflashdrv.s19", "/A"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));

    write_file(flash_path(), "not a flash image");
    r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner +
                         "  Initialise port 1 at speed 0...aborted.\n  (BCM: Fault port LPT1.)" +
                         "\n\n  >>> ERROR: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not a flash image of 524288 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(flash(), "not a flash image") << "left as it was";
}

TEST_F(Kavlo, CtrlCDuringARunEndsItAndKeepsTheFlash) {
    // A chip erase that keeps the chip busy for 1000 s of board time: interrupted while the
    // programmer waits for it (the busy indicator has moved), the run ends at once and the
    // flash is written back whole, as the chip holds it: not yet erased.
    write_file(flash_path(), std::string(0x80000, '\0'));
    Result r = run_and_signal(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"},
                              {{"KAVLO_LPT1", "sim"},
                               {"KAVLO_SIM_FLASH", flash_path()},
                               {"KAVLO_SIM_FAULT", ""},
                               {"KAVLO_SIM_ERASE_MS", "1000000"}},
                              tmp.dir(), "  Erase Flash...-\b", SIGINT);  // first busy step
    EXPECT_EQ(r.code, 128 + SIGINT);
    EXPECT_EQ(r.out.find("done.\n", r.out.find("  Erase Flash...")), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n') << "the open line is ended";
    EXPECT_EQ(r.err,
              "kavlo: interrupted by SIGINT while erasing the flash; it is only partly "
              "erased\n");
    EXPECT_TRUE(flash() == std::string(0x80000, '\0'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.dir()),
                            std::filesystem::directory_iterator()),
              4)
        << "the three examples and flash.bin: no temporary file is left";
}

}  // namespace

namespace {

// A file that kavlo reads as a FIFO: kavlo stops at its open until the test has done what it
// wants to do at that point of the run, then gets the content.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path)) { mkfifo(path_.c_str(), 0644); }
    // Returns once the reader has opened it.
    void wait_for_reader() { fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); }
    void feed(const std::string &content) {
        for (size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd_);
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(Kavlo, ASecondRunOnTheSameFlashFileIsRefusedBeforeItUsesThePort) {
    Fifo driver(tmp.path("held.s19"));
    Result first;
    std::thread run_first([&] { first = kavlo({"/Dheld.s19", "/Fapp.s19"}); });
    driver.wait_for_reader();  // the first run holds the flash file now

    Result second = kavlo({"/Dflashdrv.s19", "/Fapp2.s19"});
    EXPECT_EQ(second.out, banner +
                              "  Initialise port 1 at speed 0...aborted.\n  (BCM: Fault port "
                              "LPT1.)\n\n  >>> ERROR: Check connections and power!" +
                              elapsed);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "kavlo: LPT1: KAVLO_SIM_FLASH: " + flash_path() +
                              " is in use by another run: wait for it to end, or give this run a "
                              "file of its own\n");

    driver.feed(read_file(tmp.path("flashdrv.s19")));
    run_first.join();
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));
}

TEST_F(Kavlo, TheFlashFileThroughASymbolicLink) {
    std::filesystem::create_directory(tmp.path("images"));
    std::filesystem::create_symlink("images/board7.bin", flash_path());
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(flash_path()));
    EXPECT_TRUE(read_file(tmp.path("images/board7.bin")) == expected_flash({tmp.path("app.s19")}));
    r = kavlo({"/A", "/Dflashdrv.s19", "/Fapp2.s19"});
    EXPECT_TRUE(std::filesystem::is_symlink(flash_path()));
    EXPECT_TRUE(read_file(tmp.path("images/board7.bin")) ==
                expected_flash({tmp.path("app.s19"), tmp.path("app2.s19")}));
}

// The check before the erase opens no pipe: its bytes belong to the file stage.
TEST_F(Kavlo, AnApplicationFileOnAPipeIsReadOnlyByItsStage) {
    Fifo app(tmp.path("piped.s19"));
    Result r;
    std::thread child([&] { r = kavlo({"/Dflashdrv.s19", "/Fpiped.s19"}); });
    app.wait_for_reader();
    app.feed(read_file(tmp.path("app.s19")));
    child.join();
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [PIPED.S19]...done.\n" +
                         normal_end + elapsed);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));
}

TEST_F(Kavlo, AFailedWriteBackOfTheFlashFileEndsWithExitCode4) {
    // The flash file's folder goes away while the run waits at its driver file.
    std::filesystem::create_directory(tmp.path("gone"));
    Fifo driver(tmp.path("held.s19"));
    Result r;
    std::thread child([&] {
        r = run(KAVLO_BIN, {"/Dheld.s19", "/Fapp.s19"},
                {{"KAVLO_LPT1", "sim"},
                 {"KAVLO_SIM_FLASH", tmp.path("gone/flash.bin")},
                 {"KAVLO_SIM_FAULT", ""}},
                tmp.dir());
    });
    driver.wait_for_reader();
    std::filesystem::remove_all(tmp.path("gone"));
    driver.feed(read_file(tmp.path("flashdrv.s19")));
    child.join();
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(timeless(without_busy(r.out)).find(normal_end + elapsed), std::string::npos);
    EXPECT_EQ(r.err, "kavlo: KAVLO_SIM_FLASH: cannot write back " + tmp.path("gone/flash.bin") +
                         ": No such file or directory (the file keeps what it held before this "
                         "run)\n");
}

// kavlo ... | head -c COUNT, with kavlo held at a fifo it reads (a file or the driver) until
// head has read all that kavlo writes before it and is gone; then the fifo gets its content.
struct HeadRun {
    int code = -1;     // kavlo's exit code, or 128 + signal
    std::string head;  // what head passed on
    std::string err;   // kavlo's standard error
};

HeadRun kavlo_into_head(const std::vector<std::string> &args, const std::string &dir,
                        const std::string &flash_file, Fifo &fifo, size_t count,
                        const std::string &content) {
    int pipe_fds[2], err_fds[2], head_out[2];
    if (pipe(pipe_fds) != 0 || pipe(err_fds) != 0 || pipe(head_out) != 0) return {};
    std::vector<const char *> argv{KAVLO_BIN};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t kavlo_pid = fork();
    if (kavlo_pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(err_fds[1], 2);
        for (int fd : {pipe_fds[0], pipe_fds[1], err_fds[0], err_fds[1], head_out[0], head_out[1]})
            close(fd);
        setenv("KAVLO_LPT1", "sim", 1);
        setenv("KAVLO_SIM_FLASH", flash_file.c_str(), 1);
        unsetenv("KAVLO_SIM_FAULT");
        if (chdir(dir.c_str()) != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execv(KAVLO_BIN, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    std::string bytes = std::to_string(count);
    pid_t head_pid = fork();
    if (head_pid == 0) {
        dup2(pipe_fds[0], 0);
        dup2(head_out[1], 1);
        for (int fd : {pipe_fds[0], pipe_fds[1], err_fds[0], err_fds[1], head_out[0], head_out[1]})
            close(fd);
        execlp("head", "head", "-c", bytes.c_str(), nullptr);
        _exit(127);
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], err_fds[1], head_out[1]}) close(fd);

    fifo.wait_for_reader();  // kavlo has written all it writes before the fifo
    int status = 0;
    waitpid(head_pid, &status, 0);  // head has read it all and is gone
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fifo.feed(content);
    waitpid(kavlo_pid, &status, 0);
    auto drain = [](int fd) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    HeadRun r;
    r.code = exit_code(status);
    r.head = drain(head_out[0]);
    r.err = drain(err_fds[0]);
    return r;
}

// kavlo ... | head: the reader goes away while kavlo programs. The write that finds the
// pipe closed raises SIGPIPE, which ends the run like Ctrl-C: the lines idle, the port
// released, and the flash as far as it was programmed written back.
TEST_F(Kavlo, SigpipeFromAClosedPipeEndsTheRunAndKeepsTheFlash) {
    // Twelve records of 16 bytes, each a block of its own; kavlo's first write after the
    // stage line is the busy indicator's step at the eleventh record, and by then the blocks
    // of the first eight records have been programmed and waited for.
    std::string app;
    std::vector<std::string> records;
    for (uint32_t i = 0; i < 12; i++) {
        std::vector<uint8_t> data(16, static_cast<uint8_t>(0x10 + i));
        records.push_back(srec_line('3', 0x1000 * (i + 1), data));
        app += records.back();
    }
    app += srec_line('7', 0, {});
    write_file(flash_path(), std::string(0x80000, '\xFF'));
    Fifo fifo(tmp.path("app.fifo"));
    const std::string before_fifo = banner + init + load + "  Programing flash [APP.FIFO]...";

    HeadRun r = kavlo_into_head({"/A", "/Dflashdrv.s19", "/Fapp.fifo"}, tmp.dir(), flash_path(),
                                fifo, before_fifo.size(), app);
    EXPECT_EQ(r.code, 128 + SIGPIPE);
    EXPECT_EQ(r.head, before_fifo);
    EXPECT_EQ(r.err,
              "kavlo: interrupted by SIGPIPE while programming flash "
              "[app.fifo] (file 1 of 1); the flash is incomplete\n");

    std::string f = flash();
    ASSERT_EQ(f.size(), 0x80000u);
    for (uint32_t i = 0; i < 12; i++)
        for (uint32_t b = 0; b < 16; b++) {
            char value = static_cast<char>(0x10 + i), got = f[0x1000 * (i + 1) + b];
            if (i < 8)
                ASSERT_EQ(got, value) << "record " << i;
            else
                ASSERT_TRUE(got == value || got == '\xFF') << "record " << i;
        }
    EXPECT_EQ(std::count(f.begin(), f.end(), '\xFF'),
              0x80000 - 8 * 16 - std::count_if(f.begin() + 0x9000, f.begin() + 0x9010, [](char c) {
                  return c != '\xFF';
              }));
}

// The pipe closes after the last port access, while the outcome is being printed: the run has
// not ended until its outcome is out, so the signal interrupts it (and a failed run alike).
TEST_F(Kavlo, APipeClosedAtTheLastLinesInterruptsTheRun) {
    const std::string before_fifo = banner + init + "  Load driver [HELD.S19]...";
    struct Case {
        std::string driver;  // what the held driver file gets
        std::string lost;    // what kavlo prints after it, into the closed pipe
    } cases[] = {
        {read_file(tmp.path("flashdrv.s19")), "done.\n" + normal_end},
        {"", format_error},
    };
    for (const Case &c : cases) {
        Fifo fifo(tmp.path("held.s19"));
        HeadRun r = kavlo_into_head({"/A", "/Dheld.s19"}, tmp.dir(), flash_path(), fifo,
                                    before_fifo.size(), c.driver);
        EXPECT_EQ(r.code, 128 + SIGPIPE) << c.lost;
        EXPECT_EQ(r.head, before_fifo);
        EXPECT_NE(r.err.find("kavlo: interrupted by SIGPIPE while printing the run's outcome; it "
                             "did not reach standard output\n"),
                  std::string::npos)
            << r.err;
        std::filesystem::remove(tmp.path("held.s19"));
    }
}

// A log that reaches the size limit of ulimit -f: the write past it raises SIGXFSZ, which ends
// the run like the other signals, with its line, the port released and the image untouched by
// a write-back that the same limit refuses.
TEST_F(Kavlo, TheFileSizeLimitOfTheLogEndsTheRunWithItsLine) {
    const std::string image(0x80000, '\x5A');
    write_file(flash_path(), image);
    const std::string before = banner + init + load;
    Command command;
    command.program = KAVLO_BIN;
    command.args = {"/Dflashdrv.s19", "/Fapp.s19"};
    command.env = {{"KAVLO_LPT1", "sim"},
                   {"KAVLO_SIM_FLASH", flash_path()},
                   {"KAVLO_SIM_FAULT", ""},
                   {"KAVLO_SIM_ERASE_MS", "20"}};
    command.cwd = tmp.dir();
    command.output_file = tmp.path("run.log");
    command.file_size_limit = before.size() + 5;  // inside "  Erase Flash..."
    Result r = run(command);
    EXPECT_EQ(r.code, 128 + SIGXFSZ);
    EXPECT_EQ(read_file(tmp.path("run.log")), before + "  Era");
    EXPECT_NE(r.err.find("kavlo: interrupted by SIGXFSZ while erasing the flash; it is only "
                         "partly erased\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("File too large (the file keeps what it held before this run)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(flash() == image);
}

// KAVLO_SIM_FLASH set but empty (KAVLO_SIM_FLASH=$IMG with IMG unset) runs without a file,
// and says so; a folder there is named as one.
TEST_F(Kavlo, AnEmptyOrAFolderFlashFileSettingIsNamed) {
    Result r =
        run(KAVLO_BIN, {"/A", "/Dflashdrv.s19"},
            {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", ""}, {"KAVLO_SIM_FAULT", ""}}, tmp.dir());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "kavlo: KAVLO_SIM_FLASH is empty: the simulated flash starts erased and is not "
              "kept (name a file, or unset it)\n");
    std::filesystem::create_directory(tmp.path("images"));
    r = run(KAVLO_BIN, {"/A", "/Dflashdrv.s19"},
            {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", "images"}, {"KAVLO_SIM_FAULT", ""}},
            tmp.dir());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("KAVLO_SIM_FLASH: images is a folder: name a file in it (for example "
                         "images/flash.bin)\n"),
              std::string::npos)
        << r.err;
}

// What stdout's fixed texts cannot say is on stderr: the cause of each failure, in one line,
// and after the run one line of the files that failed and why.
TEST_F(Kavlo, TheCausesOfFailuresOnStandardError) {
    std::filesystem::create_directory(tmp.path("dir.s19"));
    write_file(tmp.path("bad.s19"), srec_line('2', 0x10, {1, 2}) + "S1051000FFEA\n");
    write_file(tmp.path("empty.s19"), "");
    write_file(tmp.path("hexg.s19"), "S2080010000102G304DD\nS804000000FB\n");
    std::string driver = read_file(tmp.path("flashdrv.s19"));
    write_file(tmp.path("cutdrv.s19"), driver.substr(0, driver.rfind("S8")));
    write_file(tmp.path("header.s19"), "S00600004844521B\nS804000000FB\n");
    std::string app = read_file(tmp.path("app.s19"));
    write_file(tmp.path("cut.s19"), app.substr(0, app.rfind("S5")));
    uint8_t at_123 = static_cast<uint8_t>(expected_flash({tmp.path("app.s19")})[0x123]);
    char verify[128];
    snprintf(verify, sizeof verify, "verify failed at 0x000123: read 0xFF, expected 0x%02X",
             at_123);
    struct Case {
        std::vector<std::string> args;
        std::string faults;
        std::string err;
    } cases[] = {
        {{"/Dflashdrv.s19", "/Fapp.s19", "/V"}, "", ""},
        {{"/Dflashdrv.s19", "/Fmissing.s19", "/Fapp.s19"},
         "",
         "kavlo: cannot open missing.s19: No such file or directory; it will be skipped after "
         "the erase\n"
         "kavlo: cannot open missing.s19: No such file or directory\n"
         "kavlo: 1 of 2 files failed: missing.s19: cannot be opened: No such file or directory\n"},
        {{"/A", "/Dflashdrv.s19", "/Fmissing.s19"},
         "",
         "kavlo: cannot open missing.s19: No such file or directory\n"
         "kavlo: 1 of 1 files failed: missing.s19: cannot be opened: No such file or directory\n"},
        {{"/Dflashdrv.s19", "/Fdir.s19", "/FBad.s19"},
         "",
         "kavlo: cannot open dir.s19: Is a directory; it will be skipped after the erase\n"
         "kavlo: cannot open Bad.s19: No such file or directory; it will be skipped after the "
         "erase\n"
         "kavlo: cannot open dir.s19: Is a directory\n"
         "kavlo: cannot open Bad.s19: No such file or directory\n"
         "kavlo: 2 of 2 files failed: dir.s19: cannot be opened: Is a directory; "
         "Bad.s19: cannot be opened: No such file or directory\n"
         "kavlo: the flash was erased and nothing was programmed (the /F files gave no data)\n"},
        {{"/Dflashdrv.s19", "/Fbad.s19"},
         "",
         "kavlo: 1 of 1 files failed: bad.s19: line 2 is not an S-record that kavlo takes\n"},
        {{"/Dflashdrv.s19", "/Fhexg.s19"},
         "",
         "kavlo: hexg.s19: line 1, column 15: 'G' is not a hex digit\n"
         "kavlo: 1 of 1 files failed: hexg.s19: line 1, column 15: 'G' is not a hex digit\n"
         "kavlo: the flash was erased and nothing was programmed (the /F files gave no data)\n"},
        {{"/Dflashdrv.s19", "/Fempty.s19"},
         "",
         "kavlo: nothing was programmed from empty.s19: it holds no data records\n"
         "kavlo: empty.s19 ended without an end record (S7 or S8): it may be cut short; compare "
         "it with its source\n"
         "kavlo: 1 of 1 files failed: empty.s19: it holds no data records\n"
         "kavlo: the flash was erased and nothing was programmed (the /F files gave no data)\n"},
        {{"/Dflashdrv.s19", "/Fheader.s19"},
         "",
         "kavlo: nothing was programmed from header.s19: it holds no data records\n"
         "kavlo: 1 of 1 files failed: header.s19: it holds no data records\n"
         "kavlo: the flash was erased and nothing was programmed (the /F files gave no data)\n"},
        {{"/Dflashdrv.s19", "/Fapp2.s19", "/Fcut.s19"},
         "",
         "kavlo: cut.s19 ended without an end record (S7 or S8): it may be cut short; compare "
         "it with its source\n"
         "kavlo: 1 of 2 files failed: cut.s19: it ended without an end record (S7 or S8)\n"},
        {{"/Dflashdrv.s19"},
         "",
         "kavlo: the flash was erased and nothing was programmed (no /F file)\n"},
        {{"/A", "/Dflashdrv.s19"}, "", ""},
        {{"/Dflashdrv.s19", "/Fapp.s19", "/V"},
         "stuck=0x123",
         std::string("kavlo: ") + verify + "\nkavlo: 1 of 1 files failed: app.s19: " + verify +
             "\n"},
        {{"/Dflashdrv.s19", "/Fapp.s19"},
         "buffer=256",
         "kavlo: a block of 512 bytes does not fit the flash driver's buffer of 256 bytes\n"
         "kavlo: 1 of 1 files failed: app.s19: a block of 512 bytes does not fit the flash "
         "driver's buffer of 256 bytes\n"},
        {{"/Dnodrv.s19"}, "", "kavlo: cannot open nodrv.s19: No such file or directory\n"},
        {{"/Dempty.s19"},
         "",
         "kavlo: the driver empty.s19 cannot be loaded: the file holds no data records\n"},
        {{"/Dcutdrv.s19"},
         "",
         "kavlo: the driver cutdrv.s19 cannot be loaded: the file ends without an end record (S7 "
         "or S8)\n"},
        {{"/Dflashdrv.s19"},
         "notready=1000,nointegration",  // no watchdog resets a target this slow
         "kavlo: the target stayed \"not ready\" through the completion poll of 1000 NOP "
         "frames\n"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(flash_path());
        Result r = kavlo(c.args, c.faults);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args) << " " << c.faults;
    }
    // The start-up of a driver that fails names its answer, and where its codes are listed.
    Result r = kavlo({"/Dflashdrv.s19"}, "drvstart");
    EXPECT_EQ(r.err,
              "kavlo: the flash driver reported failure after the start-up: D0 = 0x00000007 (the "
              "driver's result code; the sample driver's codes are listed in kavlo(1))\n");

    // The warnings leave standard output and the exit code as they are: a cut file and an
    // empty one are programmed as far as they go.
    std::filesystem::remove(flash_path());
    r = kavlo({"/Dflashdrv.s19", "/Fcut.s19", "/Fempty.s19", "/Fmissing.s19"});
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [CUT.S19]...done.\n" +
                         "  Programing flash [EMPTY.S19]...done.\n" +
                         "  Programing flash [MISSING.S19]..." + path_error + "\n\n" + normal_end +
                         elapsed);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == expected_flash({tmp.path("cut.s19")}));
}

}  // namespace

namespace {

// Drivers of a few machine words, loaded at 0x200000 as kavlo loads any driver: the board
// runs them, whatever they claim.
std::string driver_srec(const std::vector<uint16_t> &words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w >> 8));
        bytes.push_back(static_cast<uint8_t>(w));
    }
    return srec_line('2', 0x200000, bytes) + srec_line('8', 0, {});
}

// moveq #0,d0; 1: bgnd; cmpi.l #1,d0; bne.s 2f; move.l #LEN,d1; lea $200400,a0;
// 2: moveq #0,d0; bra.s 1b -- success for every command, and nothing done.
std::vector<uint16_t> claims_success(uint16_t buffer_length) {
    return {0x7000, 0x4AFA,        0x0C80, 0x0000, 0x0001, 0x660C, 0x223C,
            0x0000, buffer_length, 0x41F9, 0x0020, 0x0400, 0x7000, 0x60E6};
}

TEST_F(Kavlo, DriversOfAFewWordsRunAsTheyAre) {
    // Success for everything without touching the flash: only /V finds that nothing was
    // programmed.
    write_file(tmp.path("liar.s19"), driver_srec(claims_success(512)));
    Result r = kavlo({"/Dliar.s19", "/Fapp.s19"});
    const std::string liar_load = "  Load driver [LIAR.S19]...done.\n";
    EXPECT_EQ(r.out, banner + init + liar_load + erase + "  Programing flash [APP.S19]...done.\n" +
                         normal_end + elapsed);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));
    r = kavlo({"/Dliar.s19", "/Fapp.s19", "/V"});
    EXPECT_EQ(r.out, banner + init + liar_load + erase +
                         "  Programing flash [APP.S19] and verify..." + bgnd_error + "\n\n" +
                         normal_end + elapsed);

    // A buffer of 256 bytes: kavlo refuses its blocks of 512.
    write_file(tmp.path("small.s19"), driver_srec(claims_success(256)));
    r = kavlo({"/Dsmall.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner + init + "  Load driver [SMALL.S19]...done.\n" + erase +
                         "  Programing flash [APP.S19]..." + bgnd_error + "\n\n" + normal_end +
                         elapsed);

    // Stops after its start and never again: kavlo's bounded wait ends the erase stage.
    write_file(tmp.path("never.s19"), driver_srec({0x7000, 0x4AFA, 0x60FE}));
    r = kavlo({"/Dnever.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out.rfind(banner + init + "  Load driver [NEVER.S19]...done.\n  Erase Flash...", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("BGND-Error"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1);

    // moveq #-1,d0; lea $FF000,sp; illegal: the exception's frame goes where nothing
    // answers, and so does the bus error's: a double bus fault, which enters background mode
    // with D0 as the driver left it.
    write_file(tmp.path("twice.s19"), driver_srec({0x70FF, 0x4FF9, 0x000F, 0xF000, 0x4AFC}));
    r = kavlo({"/Dtwice.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner + init +
                         "  Load driver [TWICE.S19]...\n\n  >>> ERROR: BGND-Error: "
                         "Check connections and power!" +
                         elapsed);
    EXPECT_EQ(r.code, 1);
}

}  // namespace
