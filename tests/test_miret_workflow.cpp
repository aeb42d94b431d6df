// miret as technicians use it: in a shell loop that reads a list, two of them on one port, in
// the background, stopped and continued, interrupted, and with a file that goes bad between
// the check and the transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "miret_run.h"

namespace {

const std::string RULE = "--------------------------------------------------------\n";
const std::string SAMPLE_TOKENS = "S00600004844521B\nS1130000\n285F\nS9030000FC\n";

class Workflow : public ::testing::Test {
protected:
    TempDir dir{"miret-test"};
    std::string sample = dir.write("sample.tok", "S00600004844521B\nS1130000 285F\n\nS9030000FC\n");

    std::vector<std::string> sim_args(std::vector<std::string> more) {
        std::vector<std::string> all = {"--tokens", dir.dir() + "/flash.tok", "--requests",
                                        dir.dir() + "/requests.log"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    Env env(const Sim& sim, Env more = {}) {
        more.emplace("MIRET_COM2", sim.slave());
        return more;
    }
    // Waits (bounded) until the instrument has seen a probe: miret then holds the port.
    bool probed() {
        for (int i = 0; i < 3000; ++i) {
            if (dir.read("requests.log").rfind("c\n", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits (bounded) until key mode is on (true) or off (false) on miret's terminal.
    static bool key_mode(Running& miret, bool on) {
        for (int i = 0; i < 3000; ++i) {
            termios t{};
            if (miret.terminal_settings(t) && !(t.c_lflag & (ICANON | ECHO)) == on) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(Workflow, ShellLoopOverAListOnStandardInput) {
    // Every name of the list is loaded, each by its own miret against its own instrument: none
    // of them takes the following lines of the list as key presses ("2" and "3" would be port
    // keys, any byte would break off an attempt).
    for (int n = 1; n <= 3; ++n)
        dir.write(std::to_string(n) + ".tok", "T" + std::to_string(n) + "\n");
    dir.write("list", "1.tok\n2.tok\n3.tok\n");
    std::string script = "cd '" + dir.dir() +
                         "' && n=0 && while read f; do n=$((n+1)); '" MIRET_SIM_BIN
                         "' --idle-timeout 20 --erase-ms 0 --tokens flash.$n > pty.$n & "
                         "dev=; while [ -z \"$dev\" ]; do read dev < pty.$n || sleep 0.01; done; "
                         "MIRET_COM2=$dev '" MIRET_BIN
                         "' /f$f > out.$n; echo \"$f $?\" >> codes; wait; "
                         "done < list";
    Result r = run_program("/bin/sh", {"-c", script}, {});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dir.read("codes"), "1.tok 0\n2.tok 0\n3.tok 0\n") << r.err;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(dir.read("flash." + std::to_string(n)), "T" + std::to_string(n) + "\n");
}

TEST_F(Workflow, SecondMiretOnABusyPortIsRefused) {
    // The first miret holds the port from its first attempt to its end, across its closes and
    // reopens; a second one on the same device is refused before it sends a byte, and the
    // first load is not disturbed.
    Sim sim(sim_args({"--fault", "ignore-probes:1"}));
    // Two lock folders: a second miret that looks in another one than the first finds the
    // device held all the same (flock, TIOCEXCL); one that looks in the same one finds the
    // first's lock file and names its holder.
    std::string locks = dir.dir() + "/locks", other = dir.dir() + "/other";
    std::filesystem::create_directory(locks);
    std::filesystem::create_directory(other);
    Running first(MIRET_BIN, {"/f" + sample},
                  env(sim, {{"MIRET_CHECK_TIMEOUT_MS", "60000"}, {"MIRET_LOCK_DIR", locks}}),
                  Input::terminal);
    ASSERT_TRUE(probed());
    Result second = run_program(MIRET_BIN, {"/f" + sample}, env(sim, {{"MIRET_LOCK_DIR", other}}));
    EXPECT_EQ(second.code, 3);
    EXPECT_TRUE(second.out.ends_with("\nerror on comport\n" + RULE)) << second.out;
    EXPECT_EQ(second.err, "miret: COM2 (" + sim.slave() +
                              ", from MIRET_COM2) is busy: another program is using it\n");
    std::string name = sim.slave().substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    Result third = run_program(MIRET_BIN, {"/f" + sample}, env(sim, {{"MIRET_LOCK_DIR", locks}}));
    EXPECT_EQ(third.code, 3);
    EXPECT_EQ(third.err, "miret: COM2 (" + sim.slave() + ", from MIRET_COM2) is busy: process " +
                             std::to_string(first.pid()) + " (miret) holds its lock file " + locks +
                             "/LCK.." + name + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(other));

    first.type("x");  // breaks off the unanswered first attempt; the second one connects
    Result r = first.finish();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("flash.tok"), SAMPLE_TOKENS);
    EXPECT_EQ(sim.wait(), 0);
}

TEST_F(Workflow, InTheBackgroundTheTerminalIsLeftAlone) {
    // A space waits on the terminal: in the foreground it would end the check. In the
    // background miret reads no key, leaves the terminal's settings as they are, does not stop
    // on them, and loads.
    Sim sim(sim_args({}));
    Running miret(MIRET_BIN, {"/f" + sample}, env(sim), Input::background, " ");
    ASSERT_TRUE(miret.wait_for("Transfering File"));
    termios t{};
    ASSERT_TRUE(miret.terminal_settings(t));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    Result r = miret.finish();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(dir.read("flash.tok"), SAMPLE_TOKENS);
}

TEST_F(Workflow, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
    Sim sim(sim_args({"--fault", "silent"}));
    Running miret(MIRET_BIN, {"/f" + sample}, env(sim, {{"MIRET_CHECK_TIMEOUT_MS", "60000"}}),
                  Input::terminal);
    ASSERT_TRUE(miret.wait_for("Check Transfer"));
    ASSERT_TRUE(key_mode(miret, true));
    miret.type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(miret.wait_stopped());
    EXPECT_TRUE(key_mode(miret, false));
    kill(miret.pid(), SIGCONT);  // what fg does, miret's group being the foreground one
    EXPECT_TRUE(key_mode(miret, true));
    miret.type(" ");  // keys act again
    Result r = miret.finish();
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.ends_with("\nterminated by Keyboard\n" + RULE)) << r.out;
    termios t{};
    ASSERT_TRUE(miret.terminal_settings(t));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
}

struct Interruption {
    std::string name;
    int signal;  // sent with kill; 0: Ctrl-C typed on the terminal
    int code;
    std::string rate;   // the /b option, empty for none
    std::string after;  // the line after the one that says what was interrupted
    friend std::ostream& operator<<(std::ostream& o, const Interruption& c) { return o << c.name; }
};

class Interrupted : public Workflow, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, EndsTheLineAndSaysWhatIsIncomplete) {
    // The instrument does not answer the second token: miret waits there when the signal comes.
    Sim sim(sim_args({"--fault", "silent:token:2"}));
    std::vector<std::string> args = {"/f" + sample};
    if (!GetParam().rate.empty()) args.push_back(GetParam().rate);
    std::string locks = dir.dir() + "/locks";
    std::filesystem::create_directory(locks);
    Running miret(MIRET_BIN, args,
                  env(sim, {{"MIRET_REPLY_TIMEOUT_MS", "60000"}, {"MIRET_LOCK_DIR", locks}}),
                  Input::terminal);
    ASSERT_TRUE(miret.wait_for("\rLinenr.[00001], Not Ok [00000]"));
    if (GetParam().signal)
        kill(miret.pid(), GetParam().signal);
    else
        miret.type("\x03");
    Result r = miret.finish();
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_TRUE(r.out.ends_with("\rLinenr.[00001], Not Ok [00000]\n")) << r.out;
    EXPECT_EQ(r.err, "miret: interrupted at token 2 of File [" + sample +
                         "]; the instrument's flash is incomplete\n" + GetParam().after);
    EXPECT_TRUE(std::filesystem::is_empty(locks)) << "the lock file is left behind";
}

const std::string STILL_RUNNING =
    "miret: the instrument's loader may still be running: power it off and on before the next "
    "load\n";

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(Interruption{"CtrlC", 0, 130, "", STILL_RUNNING},
                      Interruption{"Term", SIGTERM, 143, "/b38400",
                                   "miret: the instrument may still be at 38400 baud: power it "
                                   "off and on before the next load\n"},
                      Interruption{"Hangup", SIGHUP, 129, "/b19200",
                                   "miret: the instrument may still be at 19200 baud: power it "
                                   "off and on before the next load\n"},
                      Interruption{"Quit", SIGQUIT, 131, "", STILL_RUNNING}),
    [](const auto& info) { return info.param.name; });

// The lock file of terminal programs (UUCP style): LCK..<device> holding the PID as ten ASCII
// digits and a newline. miret honours another program's, removes a dead one's, and holds its
// own for the whole run.
TEST_F(Workflow, UucpLockFileOfAnotherProgram) {
    std::string locks = dir.dir() + "/lock";
    std::filesystem::create_directory(locks);
    Sim sim(sim_args({"--fault", "ignore-probes:1"}));
    std::string name = sim.slave().substr(5);  // below /dev: pts/N
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string lock = locks + "/LCK.." + name;
    auto pid_text = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", int(pid));
        return std::string(text);
    };
    Env with_locks = env(sim, {{"MIRET_LOCK_DIR", locks}, {"MIRET_CHECK_TIMEOUT_MS", "60000"}});

    // Held by a live program, as a terminal program writes it.
    child_process::Command holder_cmd;
    holder_cmd.program = "/bin/sleep";
    holder_cmd.args = {"60"};
    {
        child_process::Spawned holder(holder_cmd);
        // Once it runs as sleep (its name is what miret reports).
        std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
        for (int i = 0; i < 3000 && child_process::read_file(comm) != "sleep\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        child_process::write_file(lock, pid_text(holder.pid()));
        Result r = run_program(MIRET_BIN, {"/f" + sample}, with_locks);
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(r.out.ends_with("\nerror on comport\n" + RULE)) << r.out;
        EXPECT_EQ(r.err, "miret: COM2 (" + sim.slave() + ", from MIRET_COM2) is busy: process " +
                             std::to_string(holder.pid()) + " (sleep) holds its lock file " + lock +
                             "\n");
        EXPECT_EQ(dir.read("requests.log"), "");  // not a byte went out
        EXPECT_EQ(child_process::read_file(lock), pid_text(holder.pid()));
    }

    // Left by a process that has ended: stale, removed; miret holds its own while it runs and
    // removes it at the end.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    child_process::write_file(lock, pid_text(dead));
    Running miret(MIRET_BIN, {"/f" + sample}, with_locks, Input::terminal);
    ASSERT_TRUE(probed());
    EXPECT_EQ(child_process::read_file(lock), pid_text(miret.pid()));
    miret.type("x");
    Result r = miret.finish();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("flash.tok"), SAMPLE_TOKENS);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(Workflow, ReadErrorInTheTransferIsNotDone) {
    // The second file passes the check, then turns into a directory before its transfer: it
    // opens but cannot be read, which is no end of file. It is not done, and the summary says so.
    std::string bad = dir.write("bad.tok", "T1\n");
    Sim sim(sim_args({"--fault", "ignore-probes:1"}));
    Running miret(MIRET_BIN, {"/f" + sample, "/f" + bad},
                  env(sim, {{"MIRET_CHECK_TIMEOUT_MS", "60000"}}), Input::terminal);
    ASSERT_TRUE(probed());
    std::filesystem::remove(bad);
    std::filesystem::create_directory(bad);
    miret.type("x");
    Result r = miret.finish();
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.ends_with("Transfering File [" + bad + "]\nLinenr.[00000], Not Ok [00000]" +
                                "\n-------------------------------- Not done.\n"))
        << r.out;
    EXPECT_EQ(r.err, "miret: cannot read " + bad + " after token 0: Is a directory\n" +
                         "miret: File [" + sample + "] 0 of 4 tokens not accepted; File [" + bad +
                         "] not done\n");
    EXPECT_EQ(dir.read("flash.tok"), SAMPLE_TOKENS);
}

}  // namespace
