// The process's signal and exit policy, for the programs that drive a device (kavlo,
// kavlo-read, kavlo-write through host/lpt; miret through host/pc): which signals are caught,
// when the program's report runs, what the exit status becomes, and what a second signal does.
// The device layer hands it the release of its devices (Release); it uses nothing of the layers
// above.
//
// SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ are caught, and the ones a device layer adds
// with also_catch (one that the program was started with ignored, as under nohup, stays
// ignored). The handler only notes the signal (SA_RESTART:
// file operations go on); the next device access or wait (check_signal), or the exit, acts on
// it:
// - report is called once on the main flow, before the devices are released (SIGPIPE and
//   SIGXFSZ are ignored from then on, so it may write to a closed pipe or a full log). It
//   returns true when the signal interrupted the program's work (it has ended its open line
//   and said what was interrupted): the process then exits with status 128 + signal. It
//   returns false when the work was done already: the process keeps its exit status. Without
//   a report every signal interrupts.
// - At exit the devices are released, and the exit status is: 128 + signal if a signal
//   interrupted the work; else the program's own, except that a failed release (a simulated
//   flash not written back) turns a 0 into Release::failed_status.
// - A second signal (not a second SIGPIPE or SIGXFSZ: every write to a closed pipe, or past
//   the file size limit, raises one) releases from the handler itself, calls cleanup
//   (async-signal-safe: for the program's own temporary files) and exits with 128 + that
//   signal at once; when the report is not out yet it says so on stderr ("PROG: interrupted
//   by SIGTERM, a second signal: ended at once after the port's release"). A write-back or
//   file commit under way holds the signals (common/signals_held.h), so it is finished first.
// - Once the report has said that the work was done, further signals change nothing.
#pragma once
#include <atomic>

namespace host::process {

namespace detail {
extern std::atomic<int> pending_signal;  // noted by the handler, 0 when none
void finish_on_signal();
}  // namespace detail

// What the device layer releases, and how.
struct Release {
    bool (*all)();          // on the main flow; false: a write-back failed
    void (*from_signal)();  // from the handler: async-signal-safe
    int failed_status;      // the exit status of a failed release after success
};

// The program's report and cleanup (see above); installs the handlers.
void on_signal_exit(bool (*report)(int sig), void (*cleanup)());
// The device layer's release, at its first open of a device: installs the handlers (with no
// report until on_signal_exit gives one), and registers the release at exit again so that it
// runs before the destructors of what the open created.
void on_device_open(const Release &release);
// One more signal to catch by this policy (the emulated PC: SIGQUIT, which its terminal in key
// mode sends on Ctrl-\). Before the handlers are installed, that is before the first
// on_device_open or on_signal_exit.
void also_catch(int sig);
// Whether a signal is noted and not yet acted on.
inline bool signal_pending() {
    return detail::pending_signal.load(std::memory_order_relaxed) != 0;
}
// Acts on a noted signal (the program's report, the release, the exit): at each device
// access and wait, so inline, with the work out of line.
inline void check_signal() {
    if (signal_pending()) [[unlikely]]
        detail::finish_on_signal();
}

}  // namespace host::process
