// The port layer's signals as kavlo and kavlo-read meet them: a signal at the moment a
// temporary file exists (the simulated flash's image being created or written back,
// kavlo-read's output being committed), a second signal during the write-back that the first
// one started, a signal after the run's work, and the exit status when a write-back fails.
// The signals come from strace's fault injection (signal= at a chosen system call), so each
// arrives at one exact point of the run.
#include "srec_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace child_process;
using namespace kavlo_test;

namespace {

const std::string kErased(0x80000, '\xFF');
const std::string kZeros(0x80000, '\0');

// strace's path on PATH, "" when there is none or it cannot trace here.
const std::string &strace_path() {
    static std::string path = [] {
        const char *dirs = std::getenv("PATH");
        std::string list = dirs ? dirs : "/usr/bin:/bin";
        for (size_t at = 0; at <= list.size();) {
            size_t colon = std::min(list.find(':', at), list.size());
            std::string p = list.substr(at, colon - at) + "/strace";
            at = colon + 1;
            if (::access(p.c_str(), X_OK) == 0 &&
                std::system((p + " -o /dev/null true >/dev/null 2>&1").c_str()) == 0)
                return p;
        }
        return std::string();
    }();
    return path;
}

// The sanitizer build's options for a traced program: LeakSanitizer cannot work under ptrace.
std::string asan_options() {
    const char *given = std::getenv("ASAN_OPTIONS");
    return std::string(given && *given ? std::string(given) + ":" : "") + "detect_leaks=0";
}

class LptSignals : public testing::Test {
protected:
    void SetUp() override {
        if (strace_path().empty()) GTEST_SKIP() << "strace cannot trace here";
        for (const char *f : {"flashdrv.s19", "app.s19"})
            std::filesystem::copy_file(std::string(KAVLO_EXAMPLES) + "/" + f, tmp.path(f));
    }

    // The program under strace, the injections as strace's -e inject=... values.
    Result traced(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &injections, const std::string &faults = "") {
        std::vector<std::string> words = {"-f", "-qq", "-o", "/dev/null"};
        std::string traced_calls;  // the calls injected into: only these stop the program
        for (const std::string &i : injections) {
            words.push_back("-e");
            words.push_back("inject=" + i);
            traced_calls += (traced_calls.empty() ? "" : ",") + i.substr(0, i.find(':'));
        }
        words.push_back("-e");
        words.push_back("trace=" + traced_calls);
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        return run(strace_path(), words,
                   {{"KAVLO_LPT1", "sim"},
                    {"KAVLO_LPT2", unset},
                    {"KAVLO_SIM_FLASH", image()},
                    {"KAVLO_SIM_FAULT", faults},
                    {"KAVLO_SIM_ERASE_MS", "1"},
                    {"ASAN_OPTIONS", asan_options()}},
                   tmp.dir());
    }

    std::string image() const { return tmp.path("flash.bin"); }
    // The names in the folder that are no example file.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(tmp.dir())) {
            std::string name = e.path().filename();
            if (name != "flashdrv.s19" && name != "app.s19") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The bytes of an S-record file that covers the whole flash, as srec_cat reads them.
    std::string srec_as_flash(const std::string &name) {
        std::string bin = tmp.path("srec_cat.bin");
        std::string cmd = "srec_cat " + tmp.path(name) + " -o " + bin + " -binary";
        if (std::system(cmd.c_str()) != 0) return "srec_cat failed";
        std::string bytes = read_file(bin);
        std::filesystem::remove(bin);
        return bytes;
    }

    TempDir tmp{"lpt-signals"};
};

const std::vector<std::string> kavlo_run = {"/Dflashdrv.s19", "/Fapp.s19"};

// The image is created at the first lookup of the port, under a temporary name that is then
// linked to its own: a signal there is held until the image is in place, and taken at the
// first port access. Before, the default action ended the process with the temporary file
// left and no image.
TEST_F(LptSignals, ASignalWhileTheImageIsCreatedLeavesTheErasedImageOnly) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {KAVLO_BIN, kavlo_run, "kavlo: interrupted by SIGINT while initialising port 1\n"},
        {KAVLO_READ_BIN,
         {"-o", "copy.s19"},
         "kavlo-read: interrupted by SIGINT while starting the target; no file was written\n"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(image());
        Result r = traced(c.program, c.args, {"link:signal=SIGINT:when=1"});
        EXPECT_EQ(r.code, 128 + SIGINT) << c.program;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files(), std::vector<std::string>{"flash.bin"}) << c.program;
        EXPECT_TRUE(read_file(image()) == kErased) << c.program;
    }
}

// The first signal (at a write once the run is under way, or at the image's lock) ends the run
// at the next port access; a second one comes while that release writes the image back,
// between the temporary file's write and its rename (at its fsync). It waits for the rename
// and then ends the process at once. Before, the release had marked the port released before
// writing, the handler's own release did nothing, and the temporary file stayed with the image
// unwritten.
TEST_F(LptSignals, ASecondSignalDuringTheWriteBackWaitsForItsRename) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string first;  // the write at which the first signal comes
        std::string err;
    } cases[] = {
        {KAVLO_BIN, kavlo_run, "write:signal=SIGINT:when=4",
         "kavlo: interrupted by SIGINT while initialising port 1\n"},
        {KAVLO_READ_BIN,
         {"-o", "copy.s19"},
         "flock:signal=SIGINT:when=1",
         "kavlo-read: interrupted by SIGINT while starting the target; no file was written\n"},
    };
    for (const Case &c : cases) {
        write_file(image(), kZeros);
        Result r = traced(c.program, c.args, {c.first, "fsync:signal=SIGTERM:when=1"});
        EXPECT_EQ(r.code, 128 + SIGTERM) << c.program;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files(), std::vector<std::string>{"flash.bin"}) << "no temporary file";
        EXPECT_TRUE(read_file(image()) == kZeros) << "the board's flash as it was";
    }
}

// The rule for a signal during the commit (the image's final write-back, kavlo-read's output
// put in place; the signal comes at its fsync): the commit completes, and since the work is then
// written the run keeps its own exit status and says so. A signal before the commit interrupts: no
// new file, 128 + n. Before, kavlo ended with 128 + n and no word after "Programer normal
// terminated.", a failed run's 1 became 129, and kavlo-read replaced the older backup yet ended
// with 128 + n.
TEST_F(LptSignals, ASignalDuringTheCommitKeepsTheRunsStatus) {
    const std::string kavlo_late =
        "kavlo: SIGINT came after the run had ended; it keeps its exit "
        "code\n";
    struct Case {
        const char *what;
        std::string program;
        std::vector<std::string> args;
        std::string inject, faults;
        int code;
        std::string err_end;  // the end of stderr
        bool image_programmed;
        bool copy_new;  // copy.s19 holds the image (else the older copy is kept)
    } cases[] = {
        {"kavlo, final write-back", KAVLO_BIN, kavlo_run, "fsync:signal=SIGINT:when=1", "", 0,
         kavlo_late, true, false},
        {"kavlo, failed run's write-back", KAVLO_BIN, kavlo_run, "fsync:signal=SIGINT:when=1",
         "erase", 1, kavlo_late, false, false},
        {"kavlo-read, the output's commit",
         KAVLO_READ_BIN,
         {"-o", "copy.s19"},
         "fsync:signal=SIGINT:when=1",
         "",
         0,
         "kavlo-read: SIGINT came after copy.s19 was written; it is complete\n",
         false,
         true},
        {"kavlo-read, before the commit",
         KAVLO_READ_BIN,
         {"-o", "copy.s19"},
         "write:signal=SIGINT:when=1",
         "",
         128 + SIGINT,
         // the first write may come while the target is started, or the data's first
         "; no file was written, copy.s19 is as it was\n",
         false,
         false},
    };
    const std::string older_copy = srec_line('2', 0, {0x12, 0x34}) + srec_line('8', 0, {});
    for (const Case &c : cases) {
        write_file(image(), kZeros);
        write_file(tmp.path("copy.s19"), older_copy);
        Result r = traced(c.program, c.args, {c.inject}, c.faults);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
        ASSERT_GE(r.err.size(), c.err_end.size()) << c.what;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << c.what;
        if (c.code > 128) {
            EXPECT_EQ(r.err.rfind("kavlo-read: interrupted by SIGINT while ", 0), 0u) << r.err;
        }
        EXPECT_EQ(files(), (std::vector<std::string>{"copy.s19", "flash.bin"})) << c.what;
        std::string programmed = expected_flash({tmp.path("app.s19")});
        EXPECT_TRUE(read_file(image()) == (c.image_programmed ? programmed : kZeros)) << c.what;
        if (c.copy_new)
            EXPECT_TRUE(srec_as_flash("copy.s19") == kZeros) << c.what;
        else
            EXPECT_EQ(read_file(tmp.path("copy.s19")), older_copy) << c.what;
    }
}

// The exit status: the run's own outcome stands; a failed write-back of the image adds its
// line and turns only a success into 4. Before, kavlo-read's target failure (3) came out as 4.
TEST_F(LptSignals, AFailedWriteBackTurnsOnlyASuccessInto4) {
    const std::string cannot = ": KAVLO_SIM_FLASH: cannot write back " + image() +
                               ": Input/output error (the file keeps what it held before this "
                               "run)\n";
    struct Case {
        const char *what;
        std::string program;
        std::vector<std::string> args;
        std::string inject, faults;
        int code;
        std::string cause;  // the run's own line on stderr before the write-back's; "" for none
    } cases[] = {
        {"kavlo, success", KAVLO_BIN, kavlo_run, "rename:error=EIO:when=1", "", 4, ""},
        {"kavlo, failed erase", KAVLO_BIN, kavlo_run, "rename:error=EIO:when=1", "erase", 1,
         "the flash driver reported failure after the erase command"},
        {"kavlo-read -i, success", KAVLO_READ_BIN, {"-i"}, "rename:error=EIO:when=1", "", 4, ""},
        {"kavlo-read -o, success",
         KAVLO_READ_BIN,
         {"-o", "copy.s19"},
         "rename:error=EIO:when=2",
         "",
         4,
         ""},
        {"kavlo-read -i, no power",
         KAVLO_READ_BIN,
         {"-i"},
         "rename:error=EIO:when=1",
         "nopower",
         3,
         "Power failed"},
        {"kavlo-read -c, differences",
         KAVLO_READ_BIN,
         {"-c", "app.s19"},
         "rename:error=EIO:when=1",
         "",
         1,
         ""},
    };
    for (const Case &c : cases) {
        write_file(image(), kZeros);
        Result r = traced(c.program, c.args, {c.inject}, c.faults);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
        std::string line = std::filesystem::path(c.program).filename().string() + cannot;
        if (c.cause.empty()) {
            EXPECT_EQ(r.err, line) << c.what;
        } else {
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.what << "\n" << r.err;
            ASSERT_GT(r.err.size(), line.size()) << c.what;
            EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.what;
        }
        EXPECT_TRUE(read_file(image()) == kZeros) << c.what;
        std::filesystem::remove(tmp.path("copy.s19"));
        EXPECT_EQ(files(), std::vector<std::string>{"flash.bin"}) << c.what;
    }
}

// A process ended by SIGKILL during a write-back leaves TARGET.tmp-PID-NNN. The next run on the
// image removes those whose process has ended, in one line; one of a live process stays.
TEST(LptStaleTemps, TheNextRunRemovesTheTemporaryFilesOfEndedRuns) {
    TempDir tmp("lpt-stale");
    std::string image = tmp.path("flash.bin");
    write_file(image, kZeros);
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);  // a PID that no longer runs
    std::string dead = image + ".tmp-" + std::to_string(child) + "-000";
    std::string dead2 = image + ".tmp-" + std::to_string(child) + "-001";
    std::string live = image + ".tmp-" + std::to_string(getpid()) + "-000";
    std::string other = tmp.path("other.bin.tmp-" + std::to_string(child) + "-000");
    for (const std::string &f : {dead, dead2, live, other}) write_file(f, "half");
    Result r = run(KAVLO_READ_BIN, {"-i"},
                   {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", image}, {"KAVLO_SIM_FAULT", ""}},
                   tmp.dir());
    EXPECT_EQ(r.code, 0) << r.err;
    bool in_order = r.err == "kavlo-read: KAVLO_SIM_FLASH: removed " + dead + ", " + dead2 +
                                 ", left behind by runs that have ended\n" ||
                    r.err == "kavlo-read: KAVLO_SIM_FLASH: removed " + dead2 + ", " + dead +
                                 ", left behind by runs that have ended\n";
    EXPECT_TRUE(in_order) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(dead2));
    EXPECT_TRUE(std::filesystem::exists(live)) << "its process runs";
    EXPECT_TRUE(std::filesystem::exists(other)) << "another image's";
    EXPECT_TRUE(read_file(image) == kZeros);

    std::filesystem::remove(live);
    write_file(dead, "half");
    // The driver by a relative name: an absolute one may exceed kavlo's 39 characters.
    std::filesystem::copy_file(KAVLO_EXAMPLES "/flashdrv.s19", tmp.path("flashdrv.s19"));
    r = run(KAVLO_BIN, {"/A", "/Dflashdrv.s19"},
            {{"KAVLO_LPT1", "sim"}, {"KAVLO_SIM_FLASH", image}, {"KAVLO_SIM_FAULT", ""}},
            tmp.dir());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "kavlo: KAVLO_SIM_FLASH: removed " + dead +
                         ", left behind by a run that has ended\n");
}

}  // namespace
