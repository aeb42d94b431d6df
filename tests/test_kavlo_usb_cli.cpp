// kavlo and kavlo-read on the USB cable's model (KAVLO_LPT1=ftdi:sim) beside the simulated
// parallel port (sim): the same standard output, exit codes and flash image; the lines on
// standard error for a cable that cannot be used or is lost during a run.
#include "child_process.h"
#include "srec_files.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace child_process;

namespace {

// The busy indicator turns once per ten polls of the driver, and a poll over USB takes a round
// trip: the number of its turns differs, the text around it does not. The elapsed time is the
// host's.
std::string without_spinner(const std::string &out) {
    std::string s;
    for (size_t i = 0; i < out.size(); i++) {
        bool turn = i + 1 < out.size() && out[i + 1] == '\b' &&
                    std::string("-\\|/").find(out[i]) != std::string::npos;
        if (!turn) {
            s += out[i];
        } else if (s.empty() || s.back() != '~') {
            s += '~';
        }
        if (turn) i++;
    }
    return kavlo_test::timeless(s);
}

class KavloUsb : public testing::Test {
protected:
    void SetUp() override {
        for (const char *f : {"flashdrv.s19", "app.s19", "app2.s19"})
            std::filesystem::copy_file(std::string(KAVLO_EXAMPLES) + "/" + f, tmp.path(f));
    }
    Env env(const std::string &port, const std::string &faults = "",
            const std::string &flash = "flash.bin") const {
        return {{"KAVLO_LPT1", port},
                {"KAVLO_LPT2", unset},
                {"KAVLO_SIM_FLASH", tmp.path(flash)},
                {"KAVLO_SIM_ERASE_MS", "20"},
                {"KAVLO_SIM_FAULT", faults}};
    }
    Result kavlo(const std::string &port, const std::string &faults = "",
                 const std::string &flash = "flash.bin") {
        return run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19", "/V"},
                   env(port, faults, flash), tmp.dir());
    }
    Result read(const std::string &port, const std::vector<std::string> &args,
                const std::string &faults = "") {
        return run(KAVLO_READ_BIN, args, env(port, faults), tmp.dir());
    }
    TempDir tmp;
};

}  // namespace

TEST_F(KavloUsb, ProgramsAsOnTheParallelPort) {
    // Also with the board's faults: the line checks of every frame, a target that does not
    // stop, the driver's failures, a byte that does not program. (Not "reset": the USB cable
    // reads the reset line back as it drives it, as ppdev does, so it cannot see a target
    // that holds its reset.)
    const char *faults[] = {"",           "nopower",  "nocable", "nofreeze",      "nobdm",
                            "notready=2", "drvstart", "erase",   "stuck=0x10010", "buffer=100"};
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        std::filesystem::remove(tmp.path("lpt.bin"));
        std::filesystem::remove(tmp.path("usb.bin"));
        Result lpt = kavlo("sim", f, "lpt.bin");
        Result usb = kavlo("ftdi:sim", f, "usb.bin");
        if (*f == '\0') {
            ASSERT_EQ(lpt.code, 0) << lpt.out << lpt.err;
        }
        EXPECT_EQ(usb.code, lpt.code) << usb.out << usb.err;
        EXPECT_EQ(without_spinner(usb.out), without_spinner(lpt.out));
        EXPECT_EQ(usb.err, lpt.err);
        EXPECT_TRUE(read_file(tmp.path("usb.bin")) == read_file(tmp.path("lpt.bin")));
    }
}

TEST_F(KavloUsb, KavloReadAsOnTheParallelPort) {
    ASSERT_EQ(kavlo("sim").code, 0);
    const std::vector<std::vector<std::string>> runs = {
        {"-i"}, {"-c", "app.s19", "app2.s19"}, {"-c", "app2.s19"}, {"-r", "0x10:0x20", "-o", "-"}};
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        Result lpt = read("sim", args);
        Result usb = read("ftdi:sim", args);
        EXPECT_EQ(usb.code, lpt.code);
        EXPECT_EQ(usb.out, lpt.out);
        EXPECT_EQ(usb.err, lpt.err);
    }
    ASSERT_EQ(read("sim", {"-o", "lpt.s19"}).code, 0);
    ASSERT_EQ(read("ftdi:sim", {"-o", "usb.s19"}).code, 0);
    EXPECT_TRUE(read_file(tmp.path("usb.s19")) == read_file(tmp.path("lpt.s19")));
}

TEST_F(KavloUsb, ACableThatCannotBeUsedIsThePortFault) {
    struct Case {
        const char *setting;
        const char *line;  // the start of the line on standard error after the program's name
    };
    const Case cases[] = {
        {"ftdi:khz=0", "LPT1: ftdi qualifier \"khz=0\": expected a DSCLK rate"},
        {"ftdi:speed=1", "LPT1: ftdi qualifier \"speed=1\": expected sim, serial="},
        {"ftdi:serial=NO-SUCH-CABLE",
         "LPT1: no USB debug cable with serial=NO-SUCH-CABLE; found: "},
    };
    Result reference = run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"},
                           {{"KAVLO_LPT1", tmp.path("no-such-parport")}}, tmp.dir());
    ASSERT_EQ(reference.code, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        Result k =
            run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19"}, {{"KAVLO_LPT1", c.setting}}, tmp.dir());
        EXPECT_EQ(k.code, 1);
        EXPECT_EQ(kavlo_test::timeless(k.out), kavlo_test::timeless(reference.out))
            << "kavlo's own port fault";
        EXPECT_EQ(k.err.rfind(std::string("kavlo: ") + c.line, 0), 0u) << k.err;
        EXPECT_EQ(std::count(k.err.begin(), k.err.end(), '\n'), 1) << k.err;
        Result r = run(KAVLO_READ_BIN, {"-i"}, {{"KAVLO_LPT1", c.setting}}, tmp.dir());
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err.rfind(std::string("kavlo-read: ") + c.line, 0), 0u) << r.err;
    }
}

TEST_F(KavloUsb, ACableLostDuringARunSaysWhatWasInterrupted) {
    // Unplugged in the middle of the program run: a line that says so, then the port fault.
    Result k = kavlo("ftdi:sim", "unplug=200");
    EXPECT_EQ(k.code, 1) << k.out;
    EXPECT_NE(k.err.find("kavlo: the USB debug cable was lost during "), std::string::npos)
        << k.err;
    EXPECT_NE(k.err.find("the flash is incomplete"), std::string::npos) << k.err;
    EXPECT_NE(k.out.find(">>> ERROR"), std::string::npos) << k.out;

    // kavlo-read: the line, exit status 3, no file.
    ASSERT_EQ(kavlo("sim").code, 0);
    Result r = read("ftdi:sim", {"-o", "copy.s19"}, "unplug=300");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("kavlo-read: the USB debug cable was lost during a read of the target's "
                         "memory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("flash is incomplete"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.path("copy.s19")));

    // A USB error that the link recovers from changes nothing.
    Result again = read("ftdi:sim", {"-c", "app.s19", "app2.s19"}, "usbfail=300");
    EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(KavloUsb, CablesListsWhatItFinds) {
    Result r = run(KAVLO_READ_BIN, {"--cables"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.out.empty())
        EXPECT_EQ(r.err, "kavlo-read: no USB debug cable found (FTDI 0403:6014 or 0403:6010)\n");
    else
        EXPECT_NE(r.out.find("(ftdi:"), std::string::npos) << r.out;
    EXPECT_EQ(run(KAVLO_READ_BIN, {"--cables", "-i"}).code, 2);
}
