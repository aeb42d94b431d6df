// The signal and exit policy (process.h).
#include "process.h"

#include "program_name.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace host::process {

std::atomic<int> detail::pending_signal{0};

namespace {

using detail::pending_signal;
bool finishing = false;     // a signal is ending the process on the main flow
bool exit_handled = false;  // the exit's release has run
bool hooks_installed = false;
bool (*signal_report)(int) = nullptr;
std::atomic<bool> reported{false};   // the main flow's report is out
std::atomic<bool> work_done{false};  // the report said the work was done: signals change nothing
void (*signal_cleanup)() = nullptr;
Release device_release{nullptr, nullptr, 0};

bool release_all() {
    return device_release.all == nullptr || device_release.all();
}

// Raised again by every write that fails the same way: a closed pipe, the file size limit.
bool repeats(int sig) {
    return sig == SIGPIPE || sig == SIGXFSZ;
}

extern "C" void on_signal(int sig) {
    if (work_done.load()) return;
    int earlier = 0;
    bool first = pending_signal.compare_exchange_strong(earlier, sig);
    if (first || repeats(sig)) return;
    if (device_release.from_signal) device_release.from_signal();
    if (signal_cleanup) signal_cleanup();
    if (!reported.load()) {  // the first signal's report is not out (yet): say what ended
        const char *abbrev = sigabbrev_np(sig);
        for (const char *s : {program_name(), ": interrupted by SIG", abbrev ? abbrev : "?",
                              ", a second signal: ended at once after the port's release\n"}) {
            ssize_t ignored = ::write(2, s, std::strlen(s));
            (void)ignored;
        }
    }
    _exit(128 + sig);
}

// The program's word on a signal: true when it interrupted the work.
bool interrupts(int sig) {
    std::signal(SIGPIPE, SIG_IGN);  // the report's writes fail with EPIPE or EFBIG instead
    std::signal(SIGXFSZ, SIG_IGN);
    bool interrupted = signal_report == nullptr || signal_report(sig);
    reported.store(true);  // a second signal during the report still says what it ended
    if (!interrupted) work_done.store(true);
    return interrupted;
}

// At exit (on_exit gives the status the program chose): the release, and the exit status by
// its precedence. The program's own status stands unless a signal interrupted its work
// (128 + signal); a failed release turns only a 0 into its status.
void release_at_exit(int status, void *) {
    if (finishing || exit_handled) return;
    exit_handled = true;
    int final_status = status;
    int sig = pending_signal.load();  // noted after the last device access
    if (sig != 0 && interrupts(sig)) final_status = 128 + sig;
    bool written = release_all();
    if (!written && final_status == 0) final_status = device_release.failed_status;
    if (sig == 0 && (sig = pending_signal.load()) != 0 && interrupts(sig))  // came meanwhile
        final_status = 128 + sig;
    if (final_status != status) {  // the exit handlers after this one are skipped
        if (signal_cleanup) signal_cleanup();
        std::fflush(nullptr);
        _exit(final_status);
    }
}

int caught[8] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
int caught_count = 5;

void install_handlers() {
    if (hooks_installed) return;
    hooks_installed = true;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);  // one handler at a time: the first is always noted first
    for (int i = 0; i < caught_count; i++) sigaddset(&action.sa_mask, caught[i]);
    for (int i = 0; i < caught_count; i++) {
        int sig = caught[i];
        // A signal ignored from the start stays ignored (nohup, a background job of a script).
        struct sigaction given {};
        if (sigaction(sig, nullptr, &given) == 0 && given.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    on_exit(release_at_exit, nullptr);
}

}  // namespace

void detail::finish_on_signal() {
    if (finishing || exit_handled) return;
    int sig = pending_signal.load();
    if (!interrupts(sig)) {  // the work was done: the signal changes nothing
        pending_signal.store(0);
        return;
    }
    finishing = true;
    release_all();
    if (signal_cleanup) signal_cleanup();
    std::exit(128 + sig);
}

void also_catch(int sig) {
    for (int i = 0; i < caught_count; i++)
        if (caught[i] == sig) return;
    if (!hooks_installed && caught_count < int(std::size(caught))) caught[caught_count++] = sig;
}

void on_signal_exit(bool (*report)(int sig), void (*cleanup)()) {
    signal_report = report;
    signal_cleanup = cleanup;
    install_handlers();
}

void on_device_open(const Release &release) {
    device_release = release;
    install_handlers();
    // Registered again after every open, so that it runs before the destructors of anything
    // the open created (the sim board's flash driver); the first of them to run does the work.
    on_exit(release_at_exit, nullptr);
}

}  // namespace host::process
