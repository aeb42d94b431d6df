// miret in a real terminal under tmux: keys act at once without Enter and without echo, and the
// terminal settings are back as they were when miret ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "miret_run.h"

namespace {

bool have_tmux() {
    return run_program("/bin/sh", {"-c", "command -v tmux"}, {}).code == 0;
}

// A private tmux server (its own socket name), killed at the end whatever happens.
class Tmux {
public:
    Tmux() : socket_("miret-test-" + std::to_string(getpid())) {}
    ~Tmux() { tmux({"kill-server"}); }
    Result tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-L", socket_});
        return run_program(tmux_path(), args, {{"TMUX", unset}});
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "miret"}).out; }
    // Waits until the screen shows `text` (bounded: a slow machine gets its time, a broken
    // run ends the test instead of hanging it).
    bool wait_for(const std::string& text) {
        for (int i = 0; i < 400; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    static std::string tmux_path() {
        return run_program("/bin/sh", {"-c", "command -v tmux | tr -d '\\n'"}, {}).out;
    }
    std::string socket_;
};

struct Ending {
    std::string name;
    std::vector<std::string> keys;  // send-keys arguments that end the run
    std::string screen;             // what the screen shows then
    std::string code;
    friend std::ostream& operator<<(std::ostream& o, const Ending& e) { return o << e.name; }
};

class MiretTerminal : public ::testing::TestWithParam<Ending> {};

TEST_P(MiretTerminal, KeysWithoutEnterNoEchoTerminalRestored) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir{"miret-test"};
    std::string sample = dir.write("sample.tok", "S1130000\n");
    // The instrument never answers: miret stays in the connection check until a key ends it.
    Sim sim({"--fault", "silent"});
    std::string d = dir.dir();
    // The shell ignores SIGINT so that it outlives a Ctrl-C meant for miret; miret starts with
    // SIGINT at its default (a signal ignored from the start stays ignored in miret, as under a
    // script's trap).
    std::string script = "trap '' INT; stty -g > " + d +
                         "/before; (trap - INT; MIRET_COM1=" + sim.slave() +
                         " MIRET_COM2=" + sim.slave() + " MIRET_CHECK_TIMEOUT_MS=20000 exec " +
                         MIRET_BIN + " /f" + sample + "); echo $? > " + d + "/rc.tmp; stty -g > " +
                         d + "/after; mv " + d + "/rc.tmp " + d + "/rc; sleep 30";
    Tmux t;
    ASSERT_EQ(t.tmux({"new-session", "-d", "-s", "miret", "-x", "120", "-y", "40", "/bin/sh", "-c",
                      script})
                  .code,
              0);
    ASSERT_TRUE(t.wait_for("Check Transfer")) << t.screen();

    // "z" is no command key: nothing may show up for it.
    t.tmux({"send-keys", "-t", "miret", "-l", "z"});
    // "1" switches to port 1 at once, without Enter.
    t.tmux({"send-keys", "-t", "miret", "-l", "1"});
    ASSERT_TRUE(t.wait_for("Change Transfermodi to")) << t.screen();
    EXPECT_EQ(t.screen().find('z'), std::string::npos) << t.screen();

    std::vector<std::string> end = {"send-keys", "-t", "miret"};
    end.insert(end.end(), GetParam().keys.begin(), GetParam().keys.end());
    t.tmux(end);
    ASSERT_TRUE(t.wait_for(GetParam().screen)) << t.screen();
    for (int i = 0; i < 400 && dir.read("rc").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dir.read("rc"), GetParam().code);
    std::string before = dir.read("before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(dir.read("after"), before);
}

// The space bar ends the check as the program intends; Ctrl-C interrupts it, and the terminal
// is restored on that way out too (exit code 128 + SIGINT).
INSTANTIATE_TEST_SUITE_P(
    Ends, MiretTerminal,
    ::testing::Values(Ending{"Space", {"-l", " "}, "terminated by Keyboard", "3\n"},
                      Ending{"CtrlC", {"C-c"}, "failed", "130\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
