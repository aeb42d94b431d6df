// The end of a run of kavlo-read or kavlo-write: the program's name on its stderr lines, the
// exit through end_run, fail and usage_error, the shape of a signal's report, and the progress
// line of a long transfer. Nothing here touches a port or a file; one run per process, so the
// state is the module's own.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace kavlo_read {

// The exit status of a usage error.
constexpr int kExitUsage = 2;

// The name that starts the program's lines on stderr ("kavlo-read"); a static string.
void run_set_program(const char *name);

// How far the end of the run has come, for the report of a signal: still running; its
// outcome printed but lost on the way (a write to stdout failed), so that the SIGPIPE the
// write raised interrupts the run; ended, the outcome out and the exit status chosen.
enum class Ending { running, reporting, ended };
Ending run_ending();

// A write to stdout that does not go through stdio failed: end_run leaves the run open.
void run_lost_stdout();

// Every end of the process, the outcome printed and the status chosen: flushes stdout, and the
// run has ended only when its outcome is out. Returns code.
int end_run(int code);
// The progress line ended, "PROG: message" on stderr, exit with code.
[[noreturn]] void fail(int code, const std::string &message);
// "PROG: message" and the pointer to --help on stderr, exit with kExitUsage.
[[noreturn]] void usage_error(const std::string &message);

// "SIGINT" for SIGINT.
std::string signal_name(int sig);
// The report of a signal after the run had ended ("PROG: SIGTERM came after the run had
// ended; it keeps its exit status").
void report_late_signal(const std::string &name);
// The report of a signal that interrupted the run: the progress line ended, then "PROG:
// interrupted by NAME while WHAT" and note (empty or "; ...").
void report_interrupt(const std::string &name, const std::string &what, const std::string &note);

// Progress of a long transfer on stderr, only when it is a terminal: percent, bytes, rate and
// the time left at the rate so far, redrawn at each percent and at most five times a second
// in between. One at a time; fail and report_interrupt end its line first.
class Progress {
public:
    explicit Progress(uint64_t total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(uint64_t done);
    // Ends an open progress line, so that what follows starts on a line of its own.
    void end();

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_;
    bool shown_;
    Clock::time_point begin_, last_{};
    int percent_ = -1;
    bool line_open_ = false;
};

// Ends the open progress line, if any.
void end_progress_line();

}  // namespace kavlo_read
