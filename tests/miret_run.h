// Running miret and miret-sim as programs for the tests: a scratch directory, the simulated
// instrument on a pty, and a miret run with keys on a pipe and its output captured.
#pragma once
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// A directory from mkdtemp, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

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
    pid_t pid_ = -1;
    std::string slave_;
};

struct Outcome {
    int code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `program args` with the environment changes in env (a value of "\x01" unsets a
// variable) and `keys` on standard input (a pipe, closed after the keys).
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& keys = "");

// The output with the spinner frames taken out (a backspace and one of - \ | / or a zero byte).
std::string without_spinner(const std::string& text);
