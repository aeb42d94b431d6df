// kavlo-read as a program on the simulated board, after kavlo has programmed it: the copy
// against the board's flash file (through srec_cat for S-records), the comparison, the
// target's state, the exit codes, and that a failed or interrupted read leaves no file.
#include "srec_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace child_process;
using namespace kavlo_test;

namespace {

// The width comes from the digits argument and does not count the 0x: hex(5, 2) gives "0x05", and
// hex(0x1000, 8) gives "0x00001000". Eight digits plus prefix and terminator take 11 of the 16
// characters.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Fixture for the tests below. A test that needs programmed flash calls program() first, which
// leaves the board's contents both in flash.bin, where later runs find them, and in the member
// flash, from which expected values are taken. ExitCodes does without it.
class KavloRead : public testing::Test {
protected:
    // The programs run with tmp.dir() as their working folder, so the tests can pass bare names
    // such as app.s19, and the messages they check carry those same bare names.
    void SetUp() override {
        for (const char *f : {"flashdrv.s19", "app.s19", "app2.s19"})
            std::filesystem::copy_file(std::string(KAVLO_EXAMPLES) + "/" + f, tmp.path(f));
    }

    // kavlo programs app.s19 and app2.s19 (with faults for the board, e.g. stuck=ADDR).
    void program(const std::string &faults = "") {
        Result r =
            run(KAVLO_BIN, {"/Dflashdrv.s19", "/Fapp.s19", "/Fapp2.s19"}, env(faults), tmp.dir());
        // A failed ASSERT returns from program() only; the calling test goes on, with flash still
        // empty if the failure came before it was read.
        ASSERT_EQ(r.code, 0) << r.out;
        // Success is judged by the exit code and by this sentence in the output, so it has to
        // match kavlo's spelling letter for letter.
        ASSERT_NE(r.out.find("Programer normal terminated."), std::string::npos) << r.out;
        flash = read_file(tmp.path("flash.bin"));
        // 0x80000 is 512 KB, addresses 0x000000 to 0x07FFFF. The other tests index flash and take
        // substrings of it by target address, which relies on this size.
        ASSERT_EQ(flash.size(), 0x80000u);
    }

    // Both programs get the same KAVLO_SIM_FLASH path; that is how kavlo-read sees what kavlo
    // programmed. A fault is handed over per run, so a board can be programmed with one fault and
    // read with another or with none.
    Env env(const std::string &faults = "") const {
        return {{"KAVLO_LPT1", "sim"},
                {"KAVLO_LPT2", unset},
                {"KAVLO_SIM_FLASH", tmp.path("flash.bin")},
                {"KAVLO_SIM_FAULT", faults}};
    }

    Result read(const std::vector<std::string> &args, const std::string &faults = "") {
        return run(KAVLO_READ_BIN, args, env(faults), tmp.dir());
    }

    // Where char is signed, a flash byte of 0xFF would widen to 0xFFFFFFFF without the cast, and
    // the comparisons and shifts built on it would go wrong. The address is not checked against
    // the size.
    unsigned flash_byte(uint32_t adr) const { return static_cast<unsigned char>(flash[adr]); }

    // The names in the test's folder.
    std::set<std::string> files() const {
        // A directory iterator gives names in no fixed order; the set makes two listings
        // comparable with ==. Subfolders appear by name only, their contents do not.
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(tmp.dir()))
            names.insert(e.path().filename().string());
        return names;
    }

    // Converts through srec_cat, so the expected bytes do not depend on kavlo-read's own idea of
    // the format. A binary file starts at address 0, so data at a higher address needs a negative
    // offset to land at the start of the result: "-0x100" moves a copy of 0x100:0x1000 down to 0.
    std::string srec_to_bin(const std::string &srec, const std::string &offset = "") {
        std::string cmd = "srec_cat " + tmp.path(srec) +
                          (offset.empty() ? "" : " -offset " + offset) + " -o " +
                          tmp.path("srec_cat.bin") + " -binary";
        // The command goes through the shell with unquoted names, so file names and the temporary
        // folder must not contain blanks or shell characters.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string bin = read_file(tmp.path("srec_cat.bin"));
        // Removed at once, so that a later conversion that fails cannot pick up old output and
        // listings of the folder do not show it.
        std::filesystem::remove(tmp.path("srec_cat.bin"));
        return bin;
    }

    TempDir tmp;
    // Snapshot taken by program(). It does not follow later changes to flash.bin, which lets a
    // test check that reading left the board as it was.
    std::string flash;
};

// Runs kavlo-read with its standard error on a pseudo-terminal (so that it shows progress)
// and sends sig once the first progress step is on the terminal.
Result run_on_terminal(const std::vector<std::string> &args, const Env &env, const std::string &cwd,
                       int sig) {
    Command command;
    command.program = KAVLO_READ_BIN;
    command.args = args;
    command.env = env;
    command.cwd = cwd;
    command.stderr_on_terminal = true;
    // Progress is shown as a percentage, so the first "%" on the terminal means that reading has
    // begun.
    command.marker = "%";
    // The last run of InterruptedReadLeavesNoFile passes 0 here and expects a normal end.
    command.signal = sig;
    return run(command);
}

}  // namespace

TEST_F(KavloRead, CopyIsTheBoardsFlashAsSRecordsAndRaw) {
    program();
    Result r = read({"-o", "copy.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no progress when standard error is not a terminal
    std::string srec = read_file(tmp.path("copy.s19"));
    // The first line is the S0 header, whose data is the program name and the full range, end
    // exclusive: "kavlo-read 0x000000-0x080000". Without any newline, npos + 1 wraps to 0 and the
    // comparison fails on an empty string.
    EXPECT_EQ(
        srec.substr(0, srec.find('\n') + 1),
        srec_line('0', 0, {'k', 'a', 'v', 'l', 'o', '-', 'r', 'e', 'a', 'd', ' ', '0', 'x', '0',
                           '0', '0', '0', '0', '0', '-', '0', 'x', '0', '8', '0', '0', '0', '0'}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both half-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(srec_to_bin("copy.s19") == flash);

    r = read({"--output", "copy.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("copy.bin")) == flash);

    // A range with odd ends, both ways.
    r = read({"-r", "0x1001:4113", "-o", "part.BIN"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The end is exclusive and each end may be hex or decimal: 4113 is 0x1011, so 0x1001:4113
    // gives 0x10 bytes. The upper-case .BIN must select the raw format just as .bin does.
    EXPECT_EQ(read_file(tmp.path("part.BIN")), flash.substr(0x1001, 0x10));
    r = read({"--range=0x3FFF3:0x40123", "-o", "part.s19", "-p", "1", "-s", "15"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The range has 0x130 bytes, starts and ends at odd addresses and crosses 0x40000. The
    // negative offset puts its first byte at position 0 of the converted file.
    EXPECT_EQ(srec_to_bin("part.s19", "-0x3FFF3"), flash.substr(0x3FFF3, 0x40123 - 0x3FFF3));

    // LPT2 as mapped for kavlo.
    Result two =
        run(KAVLO_READ_BIN, {"-p", "2", "-o", "two.bin"},
            {{"KAVLO_LPT1", ""}, {"KAVLO_LPT2", "sim"}, {"KAVLO_SIM_FLASH", tmp.path("flash.bin")}},
            tmp.dir());
    EXPECT_EQ(two.code, 0) << two.err;
    EXPECT_TRUE(read_file(tmp.path("two.bin")) == flash);
    EXPECT_TRUE(read_file(tmp.path("flash.bin")) == flash);  // the board's flash is unchanged
}

TEST_F(KavloRead, CompareTable) {
    program();
    // Lies inside the 16-byte block at 0x120 used below, at index 3.
    uint32_t at = 0x123;
    std::vector<uint8_t> same(16), changed(16);
    // The block is taken from the flash itself, so same.s19 is equal whatever the example
    // application holds there.
    for (uint32_t i = 0; i < 16; i++) same[i] = changed[i] = uint8_t(flash_byte(0x120 + i));
    // An XOR with a nonzero value changes the byte whatever it was, so exactly one of the 16 bytes
    // differs.
    changed[at - 0x120] ^= 0x5A;
    // The files use different address widths (S1 here, then S3 and S2), and this one ends its
    // lines with CR LF, so the comparison must accept these forms.
    write_file(tmp.path("same.s19"),
               "S0030000FC\r\n" + srec_line('1', 0x120, same) + "S9030000FC\r\n");
    write_file(tmp.path("diff.s19"),
               srec_line('3', 0x120, changed) + srec_line('7', 0, {0, 0, 0, 0}));
    // Eight of the 16 bytes, 0x7FFF8 to 0x7FFFF, are inside the flash and eight are beyond it, so
    // the bus error is expected at 0x080000 and not at the start of the record.
    write_file(tmp.path("beyond.s19"),
               srec_line('2', 0x7FFF8, std::vector<uint8_t>(16, 0xFF)) + "S804000000FB\n");
    write_file(tmp.path("bad.s19"), srec_line('2', 0x120, same) + "S20800100001020304DC\n");

    const std::string equal_app = "app.s19: equal, 6000 bytes\n";
    const std::string equal_app2 = "app2.s19: equal, 3000 bytes\n";
    // changed[3] is the byte for 0x123. Both values come from the data, so the text stays right if
    // the example files change.
    const std::string differs = "diff.s19: differs at 0x000123: target " + hex(flash_byte(at), 2) +
                                ", file " + hex(changed[3], 2) + "; 1 of 16 bytes differ\n";
    // Exit codes expected here: 0 when all files are equal, 1 when one differs, 3 when the target
    // fails, 4 when a file cannot be used. After a difference the remaining files are still
    // compared, and a repeated -c adds to the list. A bad second file means that not even the
    // first file's result is printed.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"-c", "app.s19", "app2.s19"}, 0, equal_app + equal_app2, ""},
        {{"--compare", "same.s19"}, 0, "same.s19: equal, 16 bytes\n", ""},
        {{"-c", "app.s19", "diff.s19", "-c", "app2.s19"}, 1, equal_app + differs + equal_app2, ""},
        {{"-c", "beyond.s19"},
         3,
         "",
         "kavlo-read: bus error at 0x080000 (BCM: Fault generated from MCU): no memory answers "
         "there; read only addresses the target has\n"},
        {{"-c", "app.s19", "bad.s19"}, 4, "", "kavlo-read: bad.s19:2: the checksum is wrong\n"},
        {{"-c", "missing.s19"},
         4,
         "",
         "kavlo-read: cannot read missing.s19: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        Result r = read(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// The production check passes only a whole file that holds data: everything else is refused
// with one line naming the file and what is wrong, before the port is opened.
TEST_F(KavloRead, CompareRefusesFilesThatCannotBeWhole) {
    program();
    // Two bytes as they are in the flash, so good.s19, built from the same record, compares equal
    // and differs from the refused files only in its other records.
    std::string data =
        srec_line('2', 0x120, {uint8_t(flash_byte(0x120)), uint8_t(flash_byte(0x121))});
    std::string app = read_file(tmp.path("app.s19"));
    // Drops the S5 count record and everything after it, the end record included. The search
    // cannot hit data, since S is no hex digit.
    std::string cut = app.substr(0, app.rfind("S5"));  // at a line boundary, before its end
    std::filesystem::create_directory(tmp.path("folder"));
    write_file(tmp.path("empty.s19"), "");
    // A header and an end record with nothing between them: well formed, yet it would otherwise
    // compare as equal with zero bytes.
    write_file(tmp.path("header.s19"), "S00600004844521B\nS9030000FC\n");
    write_file(tmp.path("cut.s19"), cut);
    write_file(tmp.path("noend.s19"), data);
    write_file(tmp.path("count.s19"), data + data + "S5030001FB\nS9030000FC\n");
    // S6 is the count record with a 24-bit field. It says 2 here and only one data record precedes
    // it, so a count that is too high is covered as well as one that is too low.
    write_file(tmp.path("count6.s19"), data + "S604000002F9\nS9030000FC\n");
    write_file(tmp.path("good.s19"), data + "S5030001FB\nS9030000FC\n");
    ::mkfifo(tmp.path("fifo").c_str(), 0600);
    struct Case {
        std::string file, err;
    } cases[] = {
        {"folder", "kavlo-read: cannot read folder: it is a folder, not an S-record file\n"},
        {"/dev/null",
         "kavlo-read: cannot read /dev/null: it is a character device, not an S-record file\n"},
        {"fifo", "kavlo-read: cannot read fifo: it is a pipe, not an S-record file\n"},
        {"empty.s19",
         "kavlo-read: empty.s19: no data records (S1, S2 or S3): there is nothing to compare\n"},
        {"header.s19",
         "kavlo-read: header.s19: no data records (S1, S2 or S3): there is nothing to compare\n"},
        {"cut.s19",
         "kavlo-read: cut.s19: no end record (S7, S8 or S9): the file may be cut short\n"},
        {"noend.s19",
         "kavlo-read: noend.s19: no end record (S7, S8 or S9): the file may be cut short\n"},
        {"count.s19",
         "kavlo-read: count.s19:3: the record count S5 says 1 data records, but 2 come before "
         "it\n"},
        {"count6.s19",
         "kavlo-read: count6.s19:2: the record count S6 says 2 data records, but 1 come before "
         "it\n"},
    };
    for (const Case &c : cases) {
        // Each bad file is tried alone and between two good ones. The outcome must be the same,
        // with nothing on standard output: all files are checked before any is compared.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-c", c.file}, {"-c", "good.s19", c.file, "app.s19"}}) {
            Result r = read(args, "nopower");  // no port is opened: it would fail with 3
            EXPECT_EQ(r.code, 4) << c.file;
            EXPECT_EQ(r.out, "") << c.file;
            EXPECT_EQ(r.err, c.err) << c.file;
        }
    }
    // The counterpart without a fault: the two files that surrounded the bad one pass, so the
    // refusals above were due to the bad file.
    Result r = read({"-c", "good.s19", "app.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "good.s19: equal, 2 bytes\napp.s19: equal, 6000 bytes\n");
}

// -o - writes the S-records to standard output; progress stays on standard error.
TEST_F(KavloRead, CopyToStandardOutput) {
    program();
    Result r = read({"-r", "0x100:0x1000", "-o", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    write_file(tmp.path("out.s19"), r.out);
    // The range 0x100:0x1000 holds 0xF00 bytes, moved down to 0 by the offset.
    EXPECT_EQ(srec_to_bin("out.s19", "-0x100"), flash.substr(0x100, 0xF00));
    // "-" must not be taken for the name of a file to create.
    EXPECT_EQ(files().count("-"), 0u);

    Command command;
    command.program = KAVLO_READ_BIN;
    command.args = {"-r", "0:0x2000", "-o", "-"};
    command.env = env();
    command.cwd = tmp.dir();
    command.stderr_on_terminal = true;
    r = run(command);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    // S-records consist of the letter S and hex digits, so a percent sign here could only be
    // progress mixed into the copy.
    EXPECT_EQ(r.out.find('%'), std::string::npos);
    write_file(tmp.path("out.s19"), r.out);
    EXPECT_EQ(srec_to_bin("out.s19"), flash.substr(0, 0x2000));
}

// Every line kavlo-read writes on standard error carries its name, also the port layer's and
// the simulated board's.
TEST_F(KavloRead, EveryStderrLineCarriesItsName) {
    program();
    // Ten bytes, where program() expects a flash file of 0x80000, so the simulated board should
    // reject it.
    write_file(tmp.path("short.bin"), "0123456789");
    struct Case {
        Env env;
        std::string want;  // a part of standard error
    } cases[] = {
        {{{"KAVLO_SIM_FAULT", "frozen"}}, "kavlo-read: LPT1: KAVLO_SIM_FAULT: unknown fault"},
        {{{"KAVLO_SIM_ERASE_MS", "soon"}}, "kavlo-read: LPT1: KAVLO_SIM_ERASE_MS: \"soon\""},
        {{{"KAVLO_LPT1", tmp.path("no-such-parport")}}, "kavlo-read: LPT1: cannot open"},
        {{{"KAVLO_LPT1", "io:12"}}, "kavlo-read: LPT1: \"io:12\" is not a port base"},
        {{{"KAVLO_SIM_FLASH", tmp.path("short.bin")}}, "kavlo-read: LPT1: KAVLO_SIM_FLASH: "},
    };
    for (const Case &c : cases) {
        Env e = env();
        // The case's variables replace those of env() one by one; the others stay, so each run has
        // a single thing wrong.
        for (const auto &[name, value] : c.env) e[name] = value;
        Result r = run(KAVLO_READ_BIN, {"-i"}, e, tmp.dir());
        // This also shows that standard error is not empty; with empty text the loop below would
        // check nothing.
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        // Each step moves to the character after the next newline. 12 is the length of
        // "kavlo-read: ".
        for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
            EXPECT_EQ(r.err.compare(at, 12, "kavlo-read: "), 0) << r.err;
    }
}

TEST_F(KavloRead, CompareFindsTheStuckByteThatKavloMissed) {
    program("stuck=0x123");
    // program() has already required kavlo to report success, although the byte at 0x123 stayed
    // erased. This makes sure the fault took effect before the comparison is judged.
    ASSERT_EQ(flash_byte(0x123), 0xFFu);
    // The expected byte has to come from the file, as the flash holds 0xFF in its place. The
    // binary starts at address 0, so app[0x123] is the byte for 0x123.
    std::string app = srec_to_bin("app.s19");
    // No fault is passed here: the wrong byte is already in flash.bin. The equal file comes first,
    // so the results must follow the order of the arguments.
    Result r = read({"-c", "app2.s19", "app.s19"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out,
              "app2.s19: equal, 3000 bytes\napp.s19: differs at 0x000123: target 0xFF, file " +
                  hex(static_cast<unsigned char>(app[0x123]), 2) + "; 1 of 6000 bytes differ\n");
}

TEST_F(KavloRead, InfoInWords) {
    program();
    // Puts a long word together with the high byte first, as the target stores its vectors: bytes
    // 00 00 10 00 give 0x00001000. The stack pointer is at address 0 and the program counter at 4.
    auto be32 = [&](uint32_t a) {
        return flash_byte(a) << 24 | flash_byte(a + 1) << 16 | flash_byte(a + 2) << 8 |
               flash_byte(a + 3);
    };
    // Counted from the snapshot over 0x000 to 0x3FF, the same 1024 bytes the report's last line
    // speaks of.
    unsigned not_ff = 0;
    for (uint32_t a = 0; a < 1024; a++) not_ff += flash_byte(a) != 0xFF;
    Result r = read({"-i"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "line status: cable connected, power on, stopped (background mode), reset released\n"
              "reset vector: SSP " +
                  hex(be32(0), 8) + ", PC " + hex(be32(4), 8) +
                  "\n"
                  "SR 0x2700, VBR 0x00000000\n"
                  "SYPCR 0x84 (watchdog on, 15.6 ms) at the start, 0x00 (watchdog off) now\n"
                  "internal RAM: TRAMMCR 0x0100, TRAMBAR 0x0001 (base 0x000000, array disabled)\n"
                  "flash 0x000000-0x0003FF: not erased (" +
                  std::to_string(not_ff) + " of 1024 bytes are not 0xFF)\n");

    std::filesystem::remove(tmp.path("flash.bin"));  // a new board: the flash erased
    // With the flash erased, both vectors read as 0xFFFFFFFF and the last line says "erased"
    // without a count.
    r = read({"--info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("reset vector: SSP 0xFFFFFFFF, PC 0xFFFFFFFF\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("flash 0x000000-0x0003FF: erased\n"), std::string::npos) << r.out;

    // The line status still goes to standard output, since it can be told without power; only then
    // does the run fail, with 3 and the reason on standard error.
    r = read({"-i"}, "nopower");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "line status: cable connected, power off (run state and reset not sensed)\n");
    EXPECT_EQ(r.err,
              "kavlo-read: the target is not ready (BCM-Status: $0008 Power failed); check "
              "the cable and the target's power\n");
}

// Codes expected here: 2 for a wrong command line, 3 for the port or the target, 4 for the output
// file, 0 for help and version. Programming is left out because no case gets as far as a finished
// read.
TEST_F(KavloRead, ExitCodes) {
    const std::string try_help = "Try 'kavlo-read --help' for more information.\n";
    // Pairs to note: "-s -1" must take -1 as the value of -s and not as another option, and
    // "0x100:0x100" is refused because the end is exclusive and the range would be empty.
    // 0x100000001 lies beyond 0x100000000, the exclusive end of a 32-bit address space.
    struct Case {
        std::vector<std::string> args;
        std::string faults;
        int code;
        std::string err;  // the start of standard error
    } cases[] = {
        {{},
         "",
         2,
         "kavlo-read: give exactly one of -o FILE, -c FILE..., -i and --cables\n" + try_help},
        {{"-i", "-o", "x.s19"}, "", 2, "kavlo-read: give exactly one of"},
        {{"-p", "3", "-i"}, "", 2, "kavlo-read: port must be 1 or 2, not '3'\n" + try_help},
        {{"-p", "0", "-i"}, "", 2, "kavlo-read: port must be 1 or 2"},
        {{"-s", "16", "-i"}, "", 2, "kavlo-read: speed must be 0 to 15, not '16'"},
        {{"-s", "-1", "-i"}, "", 2, "kavlo-read: speed must be 0 to 15"},
        {{"-r", "0x100", "-o", "x.s19"}, "", 2, "kavlo-read: range must be START:END"},
        {{"-r", "0x100:0x100", "-o", "x.s19"}, "", 2, "kavlo-read: range must be START:END"},
        {{"-r", "0:0x100000001", "-o", "x.s19"}, "", 2, "kavlo-read: range must be START:END"},
        {{"-r", "0:16", "-c", "app.s19"}, "", 2, "kavlo-read: -r goes with -o only\n"},
        {{"-x"}, "", 2, "kavlo-read: unknown option '-x'\n" + try_help},
        {{"--bogus"}, "", 2, "kavlo-read: unknown option '--bogus'\n"},
        {{"-o"}, "", 2, "kavlo-read: option '-o' needs a value\n"},
        {{"-i", "extra"}, "", 2, "kavlo-read: unexpected argument 'extra'\n"},
        {{"extra", "-o", "x.s19"}, "", 2, "kavlo-read: unexpected argument 'extra'\n"},
        {{"-o", "x.bin"},
         "nocable",
         3,
         "kavlo-read: the target is not ready (BCM-Status: $000C Cable disconnected)"},
        {{"-o", "x.s19"},
         "reset",
         3,
         "kavlo-read: the target is not ready (BCM-Status: $0002 Reset/Freeze failed)"},
        {{"-c", "app.s19"},
         "nofreeze",
         3,
         "kavlo-read: the target is not ready (BCM-Status: $0001 Reset/Freeze failed)"},
        // No watchdog resets a target this slow. The write of SYPCR right after the start ran
        // out of polls as well: its late answer takes the place of the first long word's.
        {{"-o", "x.s19"},
         "notready=1000,nointegration",
         3,
         "kavlo-read: the target stays not ready reading 0x000004 (BCM: Fault generated from MCU)"},
        {{"-o", "no/such/folder/x.s19"},
         "",
         4,
         "kavlo-read: cannot write into no/such/folder: No such file or directory\n"},
        {{"-o", "."}, "", 4, "kavlo-read: cannot write .: it is a folder\n"},
    };
    for (const Case &c : cases) {
        Result r = read(c.args, c.faults);
        // The first case has no arguments, so args[0] may be used only after this check.
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.faults;
        EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
        // Only the start is compared, as several cases give just the beginning of the message. If
        // the real text is shorter, substr returns what there is and the comparison fails.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // Most cases name the same x.s19, so a file left by any of them shows up in this one check
    // after the loop.
    EXPECT_EQ(files().count("x.s19"), 0u);

    Result r = run(KAVLO_READ_BIN, {"-o", "x.s19"}, {{"KAVLO_LPT1", tmp.path("no-such-parport")}},
                   tmp.dir());
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("kavlo-read: cannot use the parallel port (BCM: Fault port LPT1.)"),
              std::string::npos)
        << r.err;

    r = read({"-h"});
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 can match only at the very start, so this tests that the help begins
    // with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: kavlo-read [-p 1|2] [-s SPEED] [-r START:END] -o FILE\n", 0), 0u);
    r = read({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "kavlo-read 1.0\n");
}

TEST_F(KavloRead, FailedReadLeavesNoFileAndAnOldOneAsItWas) {
    program();
    write_file(tmp.path("old.s19"), "old\n");
    // Taken after old.s19 is written, so an equal listing later means that neither an output file
    // nor a temporary one was added.
    std::set<std::string> before = files();
    // The first 0x1000 bytes, up to 0x7FFFF, can be read; the bus error comes only at 0x080000.
    // The failure thus happens with part of the copy already read.
    Result r = read({"-r", "0x7F000:0x81000", "-o", "part.s19"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("bus error at 0x080000"), std::string::npos) << r.err;
    r = read({"-r", "0x7F000:0x81000", "-o", "old.s19"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(files(), before);
    // The listing compares names only; the content has to be checked separately.
    EXPECT_EQ(read_file(tmp.path("old.s19")), "old\n");
}

TEST_F(KavloRead, InterruptedReadLeavesNoFile) {
    program();
    write_file(tmp.path("old.s19"), "old\n");
    std::set<std::string> before = files();
    // Slow answers (30 polls before each long word), so the read is far from its end when
    // the signal comes after the first progress step (and the start, slow as well, is over
    // inside the watchdog's 15.6 ms).
    auto env = this->env("notready=30");
    for (int sig : {SIGINT, SIGTERM}) {
        // A new S-record file, one that already exists and a new raw file. For old.s19 the message
        // must add that it is as it was.
        for (const char *out : {"new.s19", "old.s19", "new.bin"}) {
            Result r = run_on_terminal({"-o", out}, env, tmp.dir(), sig);
            // 130 for SIGINT (2) and 143 for SIGTERM (15).
            EXPECT_EQ(r.code, 128 + sig) << out << ": " << r.err;
            EXPECT_NE(r.err.find("bytes"), std::string::npos) << r.err;
            // The progress line ended, then what was interrupted and that no file was written.
            std::string said = std::string("kavlo-read: interrupted by SIG") + sigabbrev_np(sig) +
                               " while reading the target; no file was written" +
                               (std::string(out) == "old.s19" ? ", old.s19 is as it was" : "");
            // Progress text comes first on the same terminal, so the message is looked for from
            // the end.
            size_t at = r.err.rfind("kavlo-read: ");
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(at, said.size()), said) << r.err;
            // The newline before the message shows that the unfinished progress line was closed
            // and the message starts on a line of its own.
            EXPECT_EQ(r.err[at - 1], '\n') << r.err;
            EXPECT_EQ(files(), before) << out;
            EXPECT_EQ(read_file(tmp.path("old.s19")), "old\n");
        }
    }
    EXPECT_TRUE(read_file(tmp.path("flash.bin")) == flash);

    // Run to its end on the terminal, the progress reaches 100 %.
    Result r = run_on_terminal({"-r", "0:0x2000", "-o", "new.bin"}, this->env(), tmp.dir(), 0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tmp.path("new.bin")), flash.substr(0, 0x2000));
}

// Standard output closed before the outcome is out (kavlo-read -c ... | true, -o - | head):
// the SIGPIPE interrupts the run, with its line, whatever the run's own status was.
TEST_F(KavloRead, AClosedStandardOutputInterruptsTheRun) {
    program();
    // The end record matters: without it the file would be refused with 4 before any result is
    // printed, and the closed output would never be met.
    write_file(tmp.path("other.s19"), srec_line('1', 0x10, {0x55}) + "S9030000FC\n");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-c", "app.s19"}, "printing the result; it did not reach standard output"},
        {{"-c", "other.s19"}, "printing the result; it did not reach standard output"},
        {{"-r", "0:0x1000", "-o", "-"},
         "reading the target; the copy on standard output is incomplete"},
    };
    for (const Case &c : cases) {
        Command command;
        command.program = KAVLO_READ_BIN;
        command.args = c.args;
        command.env = env();
        command.cwd = tmp.dir();
        command.output_closed = true;
        Result r = run(command);
        // 141, as SIGPIPE is 13. It replaces the status the comparison or copy would have given.
        EXPECT_EQ(r.code, 128 + SIGPIPE) << c.args.back() << ": " << r.err;
        // The whole of standard error is compared, so a second message about the failed write
        // would fail the test.
        EXPECT_EQ(r.err, "kavlo-read: interrupted by SIGPIPE while " + c.said + "\n");
    }
}

// Uses lstat, which reports a link itself; stat would follow it and the S_ISLNK checks could not
// hold. For a path that does not exist the zeroed struct gives mode 0, which matches no file type.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

// -o keeps what is at its name: a link stays a link and its file is replaced, in the file's
// own folder, with the file's mode; a new file gets the usual mode.
TEST_F(KavloRead, TheOutputFollowsLinksAndKeepsTheMode) {
    program();
    std::filesystem::create_directory(tmp.path("backups"));
    write_file(tmp.path("backups/board.bin"), "old\n");
    // 0600 is unlike the mode a new file gets under a common umask such as 022 (0644), so a
    // replacement that lost the old mode would be noticed.
    chmod(tmp.path("backups/board.bin").c_str(), 0600);
    std::filesystem::create_symlink("backups/board.bin", tmp.path("latest.bin"));
    // A relative target counts from the folder of the link. backups/new.bin does not exist yet,
    // and chain.bin reaches it through two links, so the program must follow the whole chain and
    // create the file at its end.
    std::filesystem::create_symlink("backups/new.bin", tmp.path("dangling.bin"));
    std::filesystem::create_symlink("dangling.bin", tmp.path("chain.bin"));
    for (const char *name : {"latest.bin", "chain.bin"}) {
        Result r = read({"-r", "0:0x1000", "-o", name});
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
        EXPECT_TRUE(S_ISLNK(mode_of(tmp.path(name)))) << name;
    }
    EXPECT_EQ(read_file(tmp.path("backups/board.bin")), flash.substr(0, 0x1000));
    // The mask 07777 removes the file type bits and keeps the permission bits.
    EXPECT_EQ(mode_of(tmp.path("backups/board.bin")) & 07777, 0600u);
    EXPECT_EQ(read_file(tmp.path("backups/new.bin")), flash.substr(0, 0x1000));
    // umask can be read only by setting it, so it is set to 0 and put back at once. With 022 the
    // expected mode is 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(tmp.path("backups/new.bin")) & 07777, 0666u & ~mask);
    // The two entries are board.bin and new.bin.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path("backups")),
                            std::filesystem::directory_iterator{}),
              2);  // no temporary file left
}

// A character device or a pipe at the name is written into, not replaced; what is neither
// (a socket here) is refused with one line and left as it is; a pipe that no process reads
// is refused rather than waited for.
TEST_F(KavloRead, TheOutputWritesIntoDevicesAndPipes) {
    program();
    Result r = read({"-r", "0:0x1000", "-o", "/dev/null"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
    // Writes to /dev/full fail with "no space left", so the target is read without trouble and the
    // failure comes from the output: 4, not 3.
    r = read({"-r", "0:0x1000", "-o", "/dev/full"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "kavlo-read: cannot write /dev/full: No space left on device\n");
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));

    std::string fifo = tmp.path("backup.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary open of a pipe for writing waits until a reader appears, so a program that did
    // not guard against it would hang here.
    r = read({"-r", "0:0x1000", "-o", "backup.fifo"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err,
              "kavlo-read: cannot write backup.fifo: no process reads from that pipe; "
              "start its reader first\n");
    // A reader that has it open: the copy (some 10 KB of S-records) fits the pipe's buffer.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the reading end be opened while there is no writer yet; a plain open would
    // block this test before it could start the program.
    ASSERT_GE(fd, 0);
    r = read({"-r", "0:0x1000", "-o", "backup.fifo"});
    std::string received;
    char buf[4096];
    // ::read is the system call; plain read would be the fixture's method. The program has ended
    // by now and its end of the pipe is closed, so the loop takes what is buffered and then gets
    // 0.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    write_file(tmp.path("got.s19"), received);
    EXPECT_EQ(srec_to_bin("got.s19"), flash.substr(0, 0x1000));

    std::string socket_path = tmp.path("s.sock");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, so a long temporary path may not fit. Strictly less leaves
    // room for the terminator that strcpy adds.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding is what creates the socket file at the path; no listener is needed for the test.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    r = read({"-r", "0:0x1000", "-o", "s.sock"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err,
              "kavlo-read: cannot write s.sock: it is no regular file, character device "
              "or pipe, and is left as it is\n");
    // Still a socket after the run: the refusal neither removed nor replaced it.
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_path)));
    close(sock);
}
