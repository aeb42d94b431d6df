// The register operations of lpt.h: each port's backend is chosen by KAVLO_LPT1/KAVLO_LPT2
// at its first lookup and kept until lpt_release_all. That lookup reads the environment, in
// settings_from_environment, the one place that does, and hands the values to the backend.
//   a path (default /dev/parport0, /dev/parport1)  ppdev device, claimed exclusively
//   io:BASE (hexadecimal, 0x optional)             direct I/O with ioperm (root)
//   sim                                            the simulated board in this process
//   ftdi[:QUALIFIERS]                              the USB debug cable (lpt_link.h)
// A port that cannot be used looks up as 0 once its reason is on stderr; later lookups of
// it return 0 at once, without a second message. The value of a lookup is the I/O base for
// io: ports and the port number (1 or 2) for the others; the register operations take it.
//
// One delay unit is 0.25 us on the monotonic clock; lpt_wait waits on the port it is given
// (the sim board only counts the units).
//
// Release: at exit, and on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ, every open port gets its
// control lines idle (0x08) and is released and closed (the sim board writes its flash back).
// The signal handler only notes the signal; the next register access or wait calls the
// program's report, does the release and exits with status 128 + signal. A signal that is
// still pending at exit came after the program's last port access: the report says whether
// it interrupted anything. A second signal (not a second SIGPIPE or SIGXFSZ: every write to a
// closed pipe, or past the file size limit, raises one) releases from the handler itself and
// exits at once; the write-back holds the signals while its temporary file exists, so it is
// never cut there.
#include "lpt.h"

#include "lpt_port.h"
#include "program_name.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace host {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void Port::wait(uint32_t units) {
    uint64_t end = monotonic_ns() + uint64_t(units) * kDelayUnitNs;
    while (monotonic_ns() < end && !signal_pending()) {
    }
}

uint64_t Port::clock_us() {
    return monotonic_ns() / 1000;
}

namespace {

struct Slot {
    std::unique_ptr<Port> port;
    uint16_t handle = 0;
    bool looked_up = false;
};
std::array<Slot, 2> slots;

std::atomic<int> pending_signal{0};
std::atomic<bool> releasing{false};
bool finishing = false;     // a signal is ending the process on the main flow
bool exit_handled = false;  // the exit's release has run
bool hooks_installed = false;
bool (*signal_report)(int) = nullptr;
std::atomic<bool> reported{false};   // the main flow's report is out
std::atomic<bool> work_done{false};  // the report said the work was done: signals change nothing
void (*signal_cleanup)() = nullptr;

void finish_on_signal();

inline void check_signal() {
    if (pending_signal.load(std::memory_order_relaxed) != 0) [[unlikely]]
        finish_on_signal();
}

inline Port *port_of(uint16_t base) {
    check_signal();
    for (Slot &slot : slots)
        if (slot.port && slot.handle == base) return slot.port.get();
    return nullptr;
}

std::unique_ptr<Port> open_port(uint16_t lpt, uint16_t &handle) {
    PortSettings settings = settings_from_environment();
    std::string choice = settings.lpt[lpt - 1];
    if (choice.empty()) choice = "/dev/parport" + std::to_string(lpt - 1);
    handle = lpt;
    if (choice == "sim") return open_sim(lpt, settings.sim);
    if (choice == "ftdi" || choice.rfind("ftdi:", 0) == 0)
        return open_ftdi(lpt, choice, settings.sim);
    if (choice.rfind("io:", 0) == 0) return open_io(lpt, choice, handle);
    return open_ppdev(lpt, choice);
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
    for (Slot &slot : slots)
        if (Port *port = slot.port.get()) port->release_from_signal();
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
// (128 + signal); a failed write-back of the simulated flash turns only a 0 into
// LPT_EXIT_FLASH_FILE.
void release_at_exit(int status, void *) {
    if (finishing || exit_handled) return;
    exit_handled = true;
    int final_status = status;
    int sig = pending_signal.load();  // noted after the last port access
    if (sig != 0 && interrupts(sig)) final_status = 128 + sig;
    bool written = lpt_release_all();
    if (!written && final_status == 0) final_status = LPT_EXIT_FLASH_FILE;
    if (sig == 0 && (sig = pending_signal.load()) != 0 && interrupts(sig))  // came meanwhile
        final_status = 128 + sig;
    if (final_status != status) {  // the exit handlers after this one are skipped
        if (signal_cleanup) signal_cleanup();
        std::fflush(nullptr);
        _exit(final_status);
    }
}

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

void install_handlers() {
    if (hooks_installed) return;
    hooks_installed = true;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);  // one handler at a time: the first is always noted first
    for (int sig : kCaught) sigaddset(&action.sa_mask, sig);
    for (int sig : kCaught) {
        // A signal ignored from the start stays ignored (nohup, a background job of a script).
        struct sigaction given {};
        if (sigaction(sig, nullptr, &given) == 0 && given.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    on_exit(release_at_exit, nullptr);
}

void install_release_hooks() {
    install_handlers();
    // Registered again after every open, so that it runs before the destructors of anything
    // the open created (the sim board's flash driver); the first of them to run does the work.
    on_exit(release_at_exit, nullptr);
}

void finish_on_signal() {
    if (finishing || exit_handled) return;
    int sig = pending_signal.load();
    if (!interrupts(sig)) {  // the work was done: the signal changes nothing
        pending_signal.store(0);
        return;
    }
    finishing = true;
    lpt_release_all();
    if (signal_cleanup) signal_cleanup();
    std::exit(128 + sig);
}

}  // namespace

Port *open_port_of(uint16_t base) {
    return port_of(base);
}

bool signal_pending() {
    return pending_signal.load(std::memory_order_relaxed) != 0;
}

PortSettings settings_from_environment() {
    auto env = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    PortSettings settings;
    settings.lpt[0] = env("KAVLO_LPT1");
    settings.lpt[1] = env("KAVLO_LPT2");
    settings.sim.faults = env("KAVLO_SIM_FAULT");
    settings.sim.flash_file = env("KAVLO_SIM_FLASH");
    settings.sim.flash_file_set = std::getenv("KAVLO_SIM_FLASH") != nullptr;
    settings.sim.erase_ms = env("KAVLO_SIM_ERASE_MS");
    settings.sim.flash_times = env("KAVLO_SIM_FLASH_TIMES");
    settings.sim.flash_reset = env("KAVLO_SIM_FLASH_RESET");
    settings.sim.modclk = env("KAVLO_SIM_MODCLK");
    settings.sim.usb_round_trip_us = env("KAVLO_SIM_USB_ROUND_TRIP_US");
    return settings;
}

}  // namespace host

using namespace host;

uint16_t lpt_base(uint16_t port) {
    if (port < 1 || port > 2) return 0;
    Slot &slot = slots[port - 1];
    if (!slot.looked_up) {
        slot.looked_up = true;
        slot.port = open_port(port, slot.handle);
        if (slot.port) install_release_hooks();
    }
    if (!slot.port) return 0;
    return slot.handle;
}

void lpt_write_data(uint16_t base, uint8_t value) {
    if (Port *p = port_of(base)) p->write_data(value);
}

uint8_t lpt_read_status(uint16_t base) {
    Port *p = port_of(base);
    return p ? p->read_status() : 0;
}

uint8_t lpt_read_control(uint16_t base) {
    Port *p = port_of(base);
    return p ? p->read_control() : 0;
}

void lpt_write_control(uint16_t base, uint8_t value) {
    if (Port *p = port_of(base)) p->write_control(value);
}

void lpt_wait(uint16_t base, uint32_t units) {
    if (Port *p = port_of(base)) {
        p->wait(units);
    } else {
        uint64_t end = monotonic_ns() + uint64_t(units) * kDelayUnitNs;
        while (monotonic_ns() < end && !signal_pending()) {
        }
    }
    check_signal();
}

uint64_t lpt_clock_us(uint16_t base) {
    Port *p = port_of(base);
    return p ? p->clock_us() : monotonic_ns() / 1000;
}

bool lpt_release_all() {
    if (releasing.exchange(true)) return true;
    bool written = true;
    for (Slot &slot : slots) {
        if (slot.port && !slot.port->release()) written = false;
        // Out of the slot before it is destroyed: a signal handler sees only live ports.
        std::unique_ptr<Port> gone = std::move(slot.port);
        gone.reset();
        slot.looked_up = false;
        slot.handle = 0;
    }
    releasing.store(false);
    return written;
}

void lpt_on_signal_exit(bool (*report)(int sig), void (*cleanup)()) {
    signal_report = report;
    signal_cleanup = cleanup;
    install_handlers();
}

const char *lpt_describe(uint16_t lpt) {
    static std::string text;
    std::string choice = settings_from_environment().lpt[(lpt - 1) & 1];
    if (choice == "ftdi" || choice.rfind("ftdi:", 0) == 0)
        text = "the USB debug cable LPT" + std::to_string(lpt) + " (" + choice + ")";
    else
        text = "the parallel port";
    return text.c_str();
}
