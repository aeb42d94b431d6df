// Running miret and miret-sim as programs for the tests: the simulated instrument on a pty, and
// a miret run with its output captured and its keys typed on a terminal of its own. The
// folder, the environment and the result are child_process's.
#pragma once
#include <memory>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

#include "child_process.h"

using child_process::Env;
using child_process::Result;
using child_process::TempDir;
using child_process::unset;

// miret-sim started with some arguments; stopped (if still running) when destroyed.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args);
    ~Sim();
    const std::string& slave() const { return slave_; }
    // Waits for the simulator to end by itself (a few seconds at most); its exit code, or -1
    // when it had to be stopped.
    int wait();

private:
    std::unique_ptr<child_process::Spawned> process_;
    std::string slave_;
};

// How standard input is given to the program.
enum class Input {
    pipe,        // a pipe holding the keys (never read as keys by miret), closed after them
    terminal,    // a pty that is the program's controlling terminal, the program in the
                 // foreground; the keys are waiting on it before the program starts
    background,  // the same pty, but the program runs in a background process group of its
                 // session
};

// A program started with its standard output and error captured.
class Running {
public:
    Running(const std::string& program, const std::vector<std::string>& args, const Env& env,
            Input input = Input::pipe, const std::string& keys = "");
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The program's process id (under a pty, the job's, not its session leader's).
    pid_t pid() const { return pid_; }
    // Keys typed on the terminal (the pty master).
    void type(const std::string& keys);
    // Waits (bounded) until standard output holds `text` after its first `from` characters.
    bool wait_for(const std::string& text, std::size_t from = 0);
    const std::string& out() const { return r_.out; }
    // The settings of the terminal now, as the program sees them.
    bool terminal_settings(struct termios& t) const;
    // Waits (bounded) until the program has stopped.
    bool wait_stopped();
    // Reads the rest of the output and waits for the end (bounded: a program that does not
    // end is killed and the result's code is -1).
    Result finish();

private:
    void read_some(int timeout_ms);
    pid_t pid_ = -1;
    pid_t leader_ = -1;  // the process this one waits for: the program, or its session leader
    int out_ = -1, err_ = -1;
    int master_ = -1, slave_ = -1;
    Result r_;
    bool done_ = false;
};

// Runs `program args` with the environment changes in env (inherited MIRET_ settings left
// out) and `keys` on standard input: a pipe when `input` is Input::pipe, else the keys are
// typed on the program's controlling terminal.
Result run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                   const std::string& keys = "", Input input = Input::pipe);

// The output with the spinner frames taken out (a backspace and one of - \ | / or a zero byte).
std::string without_spinner(const std::string& text);
