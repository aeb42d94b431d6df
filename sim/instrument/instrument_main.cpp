// miret-sim: the instrument's resident loader on a pseudo-terminal.
//
//   miret-sim [--tokens FILE] [--requests FILE] [--fault LIST] [--erase-ms N] [--idle-timeout S]
//
// Prints the slave side's path as its first line, then answers miret's requests until the
// closing requests are done. It also ends after S seconds without a byte from miret (default 60)
// and when the process that started it goes away.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "instrument.h"
#include "instrument_pty.h"
#include "miret_settings.h"

namespace {

using sim::Instrument;
using sim::InstrumentFaults;
using sim::Pty;

struct Options {
    std::string tokens_file;
    std::string requests_file;
    InstrumentFaults faults;
    int erase_ms = 300;
    int idle_s = 60;
};

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: miret-sim [--tokens FILE] [--requests FILE] [--fault LIST] [--erase-ms N]\n"
        "                 [--idle-timeout S]\n"
        "  LIST: comma-separated items of access, start, rate, before-erase, erase (refuse\n"
        "  that stage), token:N (reject the Nth token), silent (answer nothing),\n"
        "  silent:STAGE (answer nothing from that stage on; STAGE also token:N or end),\n"
        "  ignore-probes:N (no answer to the first N probes)\n"
        "  --requests FILE: every request line, the access string shown as <access>\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument behind the current option by moving the shared i forward, so the
        // loop's own ++i lands on the next option. When nothing follows, usage() ends the process
        // and no value is returned.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "miret-sim: option '%s' needs a value\n", a.c_str());
                usage();
            }
            return argv[++i];
        };
        if (a == "--tokens")
            o.tokens_file = value();
        else if (a == "--requests")
            o.requests_file = value();
        else if (a == "--fault") {
            std::string bad;
            // On failure bad holds the item to name in the message; like the other command-line
            // errors this ends with code 2, while run() reports its failures with 1.
            if (!sim::parse_faults(value(), o.faults, bad)) {
                std::fprintf(stderr, "miret-sim: unknown fault '%s'\n", bad.c_str());
                std::exit(2);
            }
        } else if (a == "--erase-ms")
            o.erase_ms = std::atoi(value().c_str());
        else if (a == "--idle-timeout")
            o.idle_s = std::atoi(value().c_str());
        else {
            std::fprintf(stderr, "miret-sim: unknown option '%s'\n", a.c_str());
            usage();
        }
    }
    return o;
}

// A write may accept only part of the bytes, so the loop goes on from done. An error ends it
// quietly and the rest is dropped. An empty reply writes nothing.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// The environment the simulator looks at: the access string's settings, as miret reads them.
struct Environment {
    std::string access;  // MIRET_ACCESS
    std::string config;  // MIRET_CONFIG
    std::string home;    // HOME
};

Environment read_environment() {
    auto value = [](const char* name) {
        // getenv gives null for an unset variable, which a std::string must not be built from;
        // unset and empty therefore look the same to the lookup.
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return {value("MIRET_ACCESS"), value("MIRET_CONFIG"), value("HOME")};
}

int run(const Options& o, const Environment& env) {
    SettingValue setting =
        setting_lookup(setting_places(env.config, env.home), "access", "MIRET_ACCESS", env.access);
    if (!setting.error.empty()) {
        std::fprintf(stderr, "miret-sim: %s\n", setting.error.c_str());
        return 1;
    }
    std::string access = setting.value;
    if (access.empty()) {
        std::fprintf(stderr,
                     "miret-sim: no access string: set MIRET_ACCESS, or write \"access = ...\" "
                     "into a settings file (looked at %s)\n",
                     setting_tried(setting).c_str());
        return 1;
    }
    std::ofstream tokens;
    if (!o.tokens_file.empty()) {
        // Opened before the pseudo-terminal is made, so a bad path ends the run before a slave
        // path is printed. Truncating drops the tokens of an earlier run.
        tokens.open(o.tokens_file, std::ios::trunc);
        if (!tokens) {
            std::fprintf(stderr, "miret-sim: cannot write %s\n", o.tokens_file.c_str());
            return 1;
        }
    }
    std::ofstream requests;
    // Unlike the token file, a failed open does not stop the run; the is_open() test below then
    // leaves the log out.
    if (!o.requests_file.empty()) requests.open(o.requests_file, std::ios::trunc);
    Pty pty;
    Instrument inst(access, o.faults);
    std::printf("%s\n", pty.slave_path().c_str());
    // Standard output is usually buffered when it is a pipe, so without the flush a program
    // waiting for the path would wait on while the loop below runs.
    std::fflush(stdout);

    std::string line;
    auto last = std::chrono::steady_clock::now();
    // The end is tested between reads, so every complete request in a chunk is answered even when
    // an earlier one in it finished the instrument.
    while (!inst.finished()) {
        pollfd p{pty.master(), POLLIN, 0};
        // The 200 ms limit lets the idle check run while nothing arrives. A poll that fails, for
        // example when interrupted by a signal, takes the same path and is tried again.
        int r = poll(&p, 1, 200);
        if (r <= 0) {
            if (std::chrono::steady_clock::now() - last > std::chrono::seconds(o.idle_s)) {
                std::fprintf(stderr, "miret-sim: no request for %d s, giving up\n", o.idle_s);
                return 1;
            }
            continue;
        }
        char buf[512];
        ssize_t n = ::read(pty.master(), buf, sizeof buf);
        if (n <= 0) return 1;  // the line is gone
        last = std::chrono::steady_clock::now();
        // A read may bring part of a request or several at once, so line lives outside the loop
        // and keeps an unfinished one. CR ends a request and LF is skipped: "%R1Q,92\r\n" gives
        // the single request "%R1Q,92".
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') continue;
            if (c != '\r') {
                line.push_back(c);
                continue;
            }
            // Must be decided before line is cleared. The match is exact, so the same text with
            // anything behind it gets no pause.
            bool erase = line == "%R1Q,92";
            // The access string is replaced so that it does not end up in the log. endl flushes
            // each line, which keeps the log complete if SIGTERM ends the process.
            if (requests.is_open()) requests << (line == access ? "<access>" : line) << std::endl;
            // The speed is read anew for each request, because miret can change it on the slave
            // side between two of them.
            std::string reply = inst.request(line, pty.slave_bps());
            line.clear();
            // The request is already processed here; only its reply is held back, for the time an
            // erase takes. A request left unanswered causes no pause.
            if (erase && !reply.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(o.erase_ms));
            write_all(pty.master(), reply);
            // Without --tokens the stream was not opened and these writes do nothing.
            for (const std::string& t : inst.take_new_tokens()) tokens << t << '\n';
            tokens.flush();
        }
    }
    // Let miret read the last reply before the line goes down with us.
    pty.wait_for_hangup(5000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The kernel sends SIGTERM when the parent dies. No handler is installed here, so by default
    // that ends the process even in the middle of a poll or a sleep.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    Options o = parse(argc, argv);
    Environment env = read_environment();
    try {
        return run(o, env);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "miret-sim: %s\n", e.what());
        return 1;
    }
}
