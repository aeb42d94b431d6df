#include "run_end.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kavlo_read {

namespace {

const char *program = program_invocation_short_name;  // until run_set_program
Ending ending = Ending::running;
bool stdout_lost = false;
Progress *open_progress = nullptr;

}  // namespace

void run_set_program(const char *name) {
    program = name;
}

Ending run_ending() {
    return ending;
}

void run_lost_stdout() {
    stdout_lost = true;
}

int end_run(int code) {
    std::fflush(stdout);
    ending = std::ferror(stdout) || stdout_lost ? Ending::reporting : Ending::ended;
    return code;
}

void fail(int code, const std::string &message) {
    end_progress_line();
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(end_run(code));
}

void usage_error(const std::string &message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                 message.c_str(), program);
    std::exit(end_run(kExitUsage));
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return std::string("SIG") + (abbrev ? abbrev : "?");
}

void report_late_signal(const std::string &name) {
    std::fprintf(stderr, "%s: %s came after the run had ended; it keeps its exit status\n", program,
                 name.c_str());
}

void report_interrupt(const std::string &name, const std::string &what, const std::string &note) {
    end_progress_line();
    std::fprintf(stderr, "%s: interrupted by %s while %s%s\n", program, name.c_str(), what.c_str(),
                 note.c_str());
}

Progress::Progress(uint64_t total)
    : total_(total), shown_(isatty(STDERR_FILENO)), begin_(Clock::now()) {
    open_progress = this;
}

Progress::~Progress() {
    end();
    open_progress = nullptr;
}

void Progress::update(uint64_t done) {
    if (!shown_) return;
    Clock::time_point now = Clock::now();
    int percent = total_ ? int(done * 100 / total_) : 100;
    if (percent == percent_ && now - last_ < std::chrono::milliseconds(200)) return;
    percent_ = percent;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - begin_).count();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    long left = rate > 0 ? long(double(total_ - done) / rate + 0.5) : 0;
    std::fprintf(stderr, "\r%3d%%  %llu of %llu bytes  %.1f KiB/s  %ld:%02ld left ", percent,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 rate / 1024, left / 60, left % 60);
    line_open_ = true;
}

void Progress::end() {
    if (line_open_) std::fputc('\n', stderr);
    line_open_ = false;
}

void end_progress_line() {
    if (open_progress) open_progress->end();
}

}  // namespace kavlo_read
