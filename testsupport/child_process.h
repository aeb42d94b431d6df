// Programs run as child processes for the tests and benchmarks: a private folder for their
// files, the environment they get, their output and how they ended.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace child_process {

// What a program left behind.
struct Result {
    std::string out;  // standard output
    std::string err;  // standard error (what it wrote to its terminal, with one)
    int code = -1;    // exit code, or 128 + signal
    double cpu = 0;   // the program's user and system CPU time, in seconds
};

// Changes to the environment a child inherits: each name is set to its value (also an empty
// one), or removed when the value is `unset`.
using Env = std::map<std::string, std::optional<std::string>>;
inline constexpr std::nullopt_t unset = std::nullopt;

// A folder from mkdtemp under $TMPDIR (or /tmp), removed with its files at the end.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Writes the file name in the folder and returns its path.
    std::string write(const std::string &name, const std::string &content) const;
    std::string read(const std::string &name) const;

private:
    std::string dir_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// This process's environment with the changes, as NAME=VALUE strings. Inherited variables
// whose names start with one of `drop` are left out, so that a program's own settings come
// from the test alone.
std::vector<std::string> environment(const Env &changes, const std::vector<std::string> &drop = {});

// The code of a waitpid status: the exit code, or 128 + signal.
int exit_code(int status);

// One run of a program, until it has ended and closed its output.
struct Command {
    std::string program;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> drop;  // prefixes of inherited variables to leave out
    std::string cwd;                // "" for this process's
    // Standard error on a pseudo-terminal (for a program that shows progress only there);
    // what it writes there is the result's err. Standard input is /dev/null either way.
    bool stderr_on_terminal = false;
    // Standard output to /dev/null, for a program whose output costs are not to be measured
    // (the result's out stays empty).
    bool output_to_null = false;
    // Standard output to a pipe whose reader has gone before the program starts: every write
    // there fails with EPIPE and raises SIGPIPE (the result's out stays empty).
    bool output_closed = false;
    // Standard output into this file (created anew; the result's out stays empty), and the
    // size limit of the files the program writes (RLIMIT_FSIZE, as ulimit -f sets it; 0 for
    // none): a write past it fails with EFBIG and raises SIGXFSZ.
    std::string output_file;
    uint64_t file_size_limit = 0;
    // Once standard output or standard error holds marker, signal is sent, once.
    std::string marker;
    int signal = 0;
};
Result run(const Command &command);

Result run(const std::string &program, const std::vector<std::string> &args, const Env &env = {},
           const std::string &cwd = "");

// As run, but sends sig to the program once its output holds marker.
Result run_and_signal(const std::string &program, const std::vector<std::string> &args,
                      const Env &env, const std::string &cwd, const std::string &marker, int sig);

// A program left running while this process goes on, its standard output a pipe read here
// line by line (standard input /dev/null, standard error this process's); stopped with
// SIGTERM if it is still running when destroyed.
class Spawned {
public:
    explicit Spawned(const Command &command);
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;
    pid_t pid() const { return pid_; }
    // The next line of standard output without its newline; what is left at the end.
    std::string read_line();
    // Waits for the program to end, at most timeout_ms (unbounded when negative); its exit
    // code (128 + signal), or -1 when it had to be stopped with SIGTERM.
    int wait(int timeout_ms = -1);

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace child_process
