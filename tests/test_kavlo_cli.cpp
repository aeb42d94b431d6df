// kavlo as a program on the simulated board: its command line, the failure table of a run
// with its exact texts and exit codes, and full runs whose flash is compared with what
// srec_cat makes of the same files.
#include "kavlo_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cctype>
#include <string>
#include <vector>

using namespace kavlo_test;

namespace {

const std::string banner =
    "KAVLO  CPU32 BDM Flash Programmer  Version 1.3\n"
    "Copyright (c) 1996-1998 Konrad Mei\xC3\x9Fl\n\n";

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
bool busy_step_at(const std::string &out, size_t i)
{
    return i + 1 < out.size() && out[i + 1] == '\b' &&
           (out[i] == '-' || out[i] == '\\' || out[i] == '|' || out[i] == '/');
}

std::string without_busy(const std::string &out)
{
    std::string text;
    for (size_t i = 0; i < out.size(); i++) {
        if (busy_step_at(out, i))
            i++;
        else
            text += out[i];
    }
    return text;
}

size_t busy_steps(const std::string &out)
{
    size_t steps = 0;
    for (size_t i = 0; i < out.size(); i++)
        if (busy_step_at(out, i))
            steps++, i++;
    return steps;
}

// The elapsed time is whole seconds of the wall clock: shown here as "Ns".
std::string timeless(std::string out)
{
    const std::string label = " Elapsed time ";
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        size_t digits = at + label.size(), end = digits;
        while (end < out.size() && isdigit(static_cast<unsigned char>(out[end])))
            end++;
        if (end > digits && out.compare(end, 3, "s.\n") == 0)
            out.replace(digits, end - digits, "N");
    }
    return out;
}

const std::string elapsed = " Elapsed time Ns.\n";

class Kavlo : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(KAVLO_EXAMPLES "/flashdrv.s19", tmp.path("flashdrv.s19"));
        std::filesystem::copy_file(KAVLO_EXAMPLES "/app.s19", tmp.path("app.s19"));
        std::filesystem::copy_file(KAVLO_EXAMPLES "/app2.s19", tmp.path("app2.s19"));
    }

    Result kavlo(const std::vector<std::string> &args, const std::string &faults = "")
    {
        Result r = run(KAVLO_BIN, args,
                    {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", flash_path()},
                     {"KAVLO_SIM_FAULT", faults}, {"KAVLO_SIM_ERASE_MS", "20"}},
                    tmp.dir());
        r.out = timeless(without_busy(r.out));
        return r;
    }

    std::string flash_path() const { return tmp.path("flash.bin"); }
    std::string flash() const { return read_file(flash_path()); }

    TempDir tmp;
};

TEST_F(Kavlo, CommandLineRefusalsTouchNoPort)
{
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
}

TEST_F(Kavlo, FullRunWithVerifyThenAppend)
{
    // Lower-case names: shown in upper case, opened as typed.
    Result r = kavlo({"/dflashdrv.s19", "/fapp.s19", "/v"});
    EXPECT_EQ(r.out, banner + init + load + erase +
                         "  Programing flash [APP.S19] and verify...done.\n" + normal_end +
                         elapsed);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == expected_flash({tmp.path("app.s19")}));

    r = kavlo({"/A", "/Dflashdrv.s19", "/Fapp2.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [APP2.S19]...done.\n" +
                         normal_end + elapsed);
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

TEST_F(Kavlo, TheBusyIndicatorTurnsDuringEraseAndProgramming)
{
    Result r = run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"},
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

TEST_F(Kavlo, FilesKeepTheirOrderAndAFailedFileDoesNotEndTheRun)
{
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

TEST_F(Kavlo, TheInitialisationFailsWithoutPowerOrCable)
{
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

TEST_F(Kavlo, DriverFailures)
{
    std::string driver = read_file(tmp.path("flashdrv.s19"));
    std::vector<std::string> lines;
    for (size_t at = 0; at < driver.size();) {
        size_t nl = driver.find('\n', at);
        lines.push_back(driver.substr(at, nl - at + 1));
        at = nl + 1;
    }
    // Without its end record; cut short before the end record; with a 16-bit record.
    std::string no_end, truncated;
    for (size_t i = 0; i + 1 < lines.size(); i++)
        no_end += lines[i];
    for (size_t i = 0; i < 4; i++)
        truncated += lines[i];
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

TEST_F(Kavlo, EraseFailureEndsTheRun)
{
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "erase");
    EXPECT_EQ(r.out, banner + init + load + "  Erase Flash..." + bgnd_error + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));
}

TEST_F(Kavlo, OnlyVerificationFindsAStuckByte)
{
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

TEST_F(Kavlo, ProgrammingFailuresOfTheDriver)
{
    // A buffer below 512 bytes refuses the full blocks; one of 512 or more takes them.
    Result r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"}, "buffer=511");
    EXPECT_EQ(r.out, banner + init + load + erase + "  Programing flash [APP.S19]..." +
                         bgnd_error + "\n\n" + normal_end + elapsed);
    r = kavlo({"/Dflashdrv.s19", "/Fapp.s19", "/V"}, "buffer=512");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("aborted"), std::string::npos) << r.out;

    // Programming over data that is not erased needs bits set: the driver fails it.
    write_file(tmp.path("other.s19"), srec_line('2', 0x10, {0x00, 0xFF}) + srec_line('8', 0, {}));
    r = kavlo({"/A", "/Dflashdrv.s19", "/Fother.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [OTHER.S19]..." + bgnd_error +
                         "\n\n" + normal_end + elapsed);

    // Outside the 512 KiB of flash.
    write_file(tmp.path("outside.s19"), srec_line('2', 0x7FFFF, {0x00, 0x00}) + srec_line('8', 0, {}));
    r = kavlo({"/A", "/Dflashdrv.s19", "/Foutside.s19"});
    EXPECT_EQ(r.out, banner + init + load + "  Programing flash [OUTSIDE.S19]..." + bgnd_error +
                         "\n\n" + normal_end + elapsed);
}

TEST_F(Kavlo, ARejectedLineKeepsTheBlocksBeforeIt)
{
    // 600 bytes in records of 100 (a block of 500, then one of 100), then a bad line: the
    // first block is programmed,
    // the second, still being gathered, is dropped.
    std::string app;
    std::vector<uint8_t> data(100);
    for (uint32_t rec = 0; rec < 6; rec++) {
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(rec * 100 + i);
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

TEST_F(Kavlo, TheFlashFileIsCreatedErasedAndRefusedWhenItIsNoImage)
{
    Result r = kavlo({"/Dflashdrv.s19", "/A"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(flash() == std::string(0x80000, '\xFF'));

    write_file(flash_path(), "not a flash image");
    r = kavlo({"/Dflashdrv.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner + "  Initialise port 1 at speed 0...aborted.\n  (BCM: Fault port LPT1.)" +
                         "\n\n  >>> ERROR: Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not a flash image of 524288 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(flash(), "not a flash image") << "left as it was";
}

TEST_F(Kavlo, CtrlCDuringARunEndsItAndKeepsTheFlash)
{
    // A chip erase that keeps the chip busy for 1000 s of board time: interrupted while the
    // programmer waits for it (the busy indicator has moved), the run ends at once and the
    // flash is written back whole, as the chip holds it: not yet erased.
    write_file(flash_path(), std::string(0x80000, '\0'));
    Result r = run_and_signal(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"},
                              {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", flash_path()},
                               {"KAVLO_SIM_FAULT", ""}, {"KAVLO_SIM_ERASE_MS", "1000000"}},
                              tmp.dir(), "  Erase Flash...-\b", SIGINT);  // first busy step
    EXPECT_EQ(r.code, 128 + SIGINT);
    EXPECT_EQ(r.out.find("done.\n", r.out.find("  Erase Flash...")), std::string::npos);
    EXPECT_TRUE(flash() == std::string(0x80000, '\0'));
    EXPECT_FALSE(std::filesystem::exists(flash_path() + ".tmp"));
}

}  // namespace

namespace {

// Drivers of a few machine words, loaded at 0x200000 as kavlo loads any driver: the board
// runs them, whatever they claim.
std::string driver_srec(const std::vector<uint16_t> &words)
{
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w >> 8));
        bytes.push_back(static_cast<uint8_t>(w));
    }
    return srec_line('2', 0x200000, bytes) + srec_line('8', 0, {});
}

// moveq #0,d0; 1: bgnd; cmpi.l #1,d0; bne.s 2f; move.l #LEN,d1; lea $200400,a0;
// 2: moveq #0,d0; bra.s 1b -- success for every command, and nothing done.
std::vector<uint16_t> claims_success(uint16_t buffer_length)
{
    return {0x7000, 0x4AFA, 0x0C80, 0x0000, 0x0001, 0x660C, 0x223C, 0x0000, buffer_length,
            0x41F9, 0x0020, 0x0400, 0x7000, 0x60E6};
}

TEST_F(Kavlo, DriversOfAFewWordsRunAsTheyAre)
{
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
              0u) << r.out;
    EXPECT_NE(r.out.find("BGND-Error"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1);

    // moveq #-1,d0; lea $FF000,sp; illegal: the exception's frame goes where nothing
    // answers, and so does the bus error's: a double bus fault, which enters background mode
    // with D0 as the driver left it.
    write_file(tmp.path("twice.s19"), driver_srec({0x70FF, 0x4FF9, 0x000F, 0xF000, 0x4AFC}));
    r = kavlo({"/Dtwice.s19", "/Fapp.s19"});
    EXPECT_EQ(r.out, banner + init + "  Load driver [TWICE.S19]...\n\n  >>> ERROR: BGND-Error: "
                                      "Check connections and power!" + elapsed);
    EXPECT_EQ(r.code, 1);
}

}  // namespace
