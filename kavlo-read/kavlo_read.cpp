// kavlo-read: copies, compares and shows the memory of a CPU32 target over kavlo's debug
// cable, without writing to it.
//
//   kavlo-read [-p 1|2] [-s SPEED] [-r START:END] -o FILE   copy target memory into FILE
//   kavlo-read [-p 1|2] [-s SPEED] -c FILE...                compare with S-record files
//   kavlo-read [-p 1|2] [-s SPEED] -i                        show the target's state
//
// Exit status: 0 done or equal, 1 differences, 2 usage, 3 interface or target failure, 4 a
// file cannot be read or written, 128+n ended by signal n.
//
// The top of kavlo-read/: it uses the command line (read_cmdline.h), the target (target.h,
// also for the signals), the S-record files (srec.h), the output file (output.h), bgndcom for
// the target's registers and bgndprg for kavlo's watchdog note; nothing uses it. Its run state
// is one RunState.
#include "numbers.h"
#include "output.h"
#include "read_cmdline.h"
#include "run_end.h"
#include "srec.h"
#include "target.h"
#include "target_crc.h"

#include "bgndcom.h"
#include "bgndprg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kavlo_read;

namespace {

constexpr int kExitDifferent = 1;
constexpr int kExitTarget = 3;
constexpr int kExitFile = 4;

constexpr uint32_t kFlashStart = 0x000000;

const char kUsage[] =
    "Usage: kavlo-read [-p 1|2] [-s SPEED] [-r START:END] -o FILE\n"
    "       kavlo-read [-p 1|2] [-s SPEED] -c FILE...\n"
    "       kavlo-read [-p 1|2] [-s SPEED] -i\n"
    "       kavlo-read --cables\n"
    "Read the memory of a CPU32 target over the background debug cable, without writing to it.\n"
    "\n"
    "  -o, --output FILE      copy target memory into FILE: S-records, or raw bytes when\n"
    "                         FILE ends in .bin; - writes S-records to standard output\n"
    "  -r, --range START:END  the addresses to copy, END exclusive (default 0:0x80000,\n"
    "                         the flash)\n"
    "  -c, --compare FILE...  compare target memory with the data of S-record files\n"
    "  -i, --info             show the line status, reset vector, SR, VBR, SYPCR, the\n"
    "                         internal RAM registers and whether the flash's first 1 KiB\n"
    "                         is erased\n"
    "      --cables           list the USB debug cables that KAVLO_LPT1=ftdi would take\n"
    "  -p, --port 1|2         parallel port LPT1 or LPT2 (default 1; KAVLO_LPT1/KAVLO_LPT2\n"
    "                         map them as for kavlo)\n"
    "  -s, --speed SPEED      clock delay 0 to 15 (default 0, the fastest)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Exit status: 0 done or all bytes equal,\n"
    "1 differences found, 2 usage, 3 interface or target failure, 4 a file cannot be read\n"
    "or written, 128+n ended by signal n.\n";

// What the run is doing, for the report of a signal.
enum class Doing { starting, copying, comparing, showing };

// The state of the run that the report of a signal and the end of the process look at: one
// run per process, so one instance (run_end.h has how far its end has come).
struct RunState {
    Doing doing = Doing::starting;
    std::string output_path;         // -o FILE
    bool output_existed = false;     // FILE was there before the run
    bool output_written = false;     // FILE has its new content
    bool copying_to_stdout = false;  // -o -
    bool output_into = false;        // FILE is a device or a pipe, written into
};
RunState run;

// A signal ends the run at the next port access. Once the run has ended (its outcome is out,
// -o's file in place, the exit status chosen) it interrupts nothing, and the status stays.
bool report_signal(int sig) {
    std::string name = signal_name(sig);
    Ending ending = run_ending();
    if (ending == Ending::ended) {
        if (run.output_written)
            std::fprintf(stderr, "kavlo-read: %s came after %s was written; it is complete\n",
                         name.c_str(), run.output_path.c_str());
        else
            report_late_signal(name);
        return false;
    }
    const char *what = ending == Ending::reporting     ? "printing the result"
                       : run.doing == Doing::starting  ? "starting the target"
                       : run.doing == Doing::copying   ? "reading the target"
                       : run.doing == Doing::comparing ? "reading the target for the comparison"
                                                       : "reading the target's state";
    std::string file;
    if (ending == Ending::reporting)
        file = "; it did not reach standard output";
    else if (run.copying_to_stdout)
        file = "; the copy on standard output is incomplete";
    else if (run.output_into)
        file = "; the copy written into " + run.output_path + " is incomplete";
    else if (!run.output_path.empty())
        file = "; no file was written" +
               (run.output_existed ? ", " + run.output_path + " is as it was" : "");
    report_interrupt(name, what, file);
    return true;
}

// The watchdog off right after the start. A target without SYPCR (a bus error there) is still
// read, with a warning: a short read is over before any watchdog's timeout. Any other failure
// is the target's or the cable's, and the read that follows fails with its own message.
void note_watchdog(const Watchdog &w) {
    BGND_WatchdogNote(w.response, w.after,
                      "a read longer than its timeout ends in a reset of the target");
}

void start_or_fail(int port, int speed) {
    Watchdog watchdog;
    uint32_t response = start_target(port, speed, &watchdog);
    if (response != 0) fail(kExitTarget, describe_start_failure(response, port));
    note_watchdog(watchdog);
}

bool ends_with_bin(const std::string &path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".bin";
}

// ---- -o ----

// Writes all of bytes to standard output (-o -); FileError on a failed write.
void write_stdout(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            // The reader has gone: the SIGPIPE that this write raised ends the copy at this
            // port access, unless the program was started with SIGPIPE ignored.
            run_lost_stdout();
            line_status();
        }
        if (n <= 0)
            throw FileError(std::string("cannot write to standard output: ") +
                            std::strerror(n < 0 ? errno : EIO));
        done += size_t(n);
    }
}

// FILE "-" is standard output, always S-records; a read that fails there has written what it
// had read, without the end record.
int copy_out(int port, int speed, uint32_t start, uint64_t end, const std::string &path) {
    bool to_stdout = path == "-";
    run.copying_to_stdout = to_stdout;
    bool raw = !to_stdout && ends_with_bin(path);
    if (!to_stdout) {
        run.output_path = path;
        run.output_existed = ::access(path.c_str(), F_OK) == 0;
    }
    try {
        std::optional<OutputFile> file;
        if (!to_stdout) {
            file.emplace(path);
            run.output_into = file->writes_into();
        }
        auto put = [&](const std::string &bytes) {
            if (file)
                file->write(bytes);
            else
                write_stdout(bytes);
        };
        start_or_fail(port, speed);
        run.doing = Doing::copying;
        SrecWriter srec(start, end);
        if (!raw) put(srec.header());
        Progress progress(end - start);
        uint64_t done = 0;
        auto failure = read_range(start, end, [&](uint32_t, const uint8_t *data, uint32_t len) {
            if (raw)
                put(std::string(reinterpret_cast<const char *>(data), len));
            else
                put(srec.data(data, len));
            done += len;
            progress.update(done);
        });
        progress.end();
        if (failure) fail(kExitTarget, describe_read_failure(*failure));
        if (!raw) put(srec.trailer());
        // The commit as one step: a signal that came before it is taken here, at a port
        // access (no file); one that comes during it is delivered after the rename, when the
        // run has ended.
        SignalsHeld held;
        line_status();
        if (file) {
            file->commit();
            run.output_written = true;
        }
        end_run(0);
    } catch (const FileError &e) {
        fail(kExitFile, e.what());
    }
    return 0;
}

// ---- -c ----

int compare(int port, int speed, const std::vector<std::string> &paths) {
    std::vector<SrecData> files;
    try {
        for (const std::string &p : paths) files.push_back(read_srec_file(p));
    } catch (const FileError &e) {
        fail(kExitFile, e.what());
    }
    std::vector<Range> ranges = covered_ranges(files);
    uint64_t total = 0;
    for (const Range &r : ranges) total += r.end - r.start;

    start_or_fail(port, speed);
    run.doing = Doing::comparing;
    std::vector<Segment> target;
    Progress progress(total);
    // The target's CRC confirms what it can; the rest is read (target_crc.h).
    TargetCrc crc = crc_beside(ranges);
    auto failure = memory_for_compare(files, ranges, &crc, target,
                                      [&](uint64_t done) { progress.update(done); });
    progress.end();
    if (!crc.ready())
        std::fprintf(stderr,
                     "kavlo-read: the target cannot compute the CRC (%s); compared by reading "
                     "every byte\n",
                     crc.why().c_str());
    if (failure) fail(kExitTarget, describe_read_failure(*failure));

    int result = 0;
    for (size_t i = 0; i < files.size(); i++) {
        uint64_t differ = 0, first = 0;
        uint8_t first_target = 0, first_file = 0;
        for (const Segment &s : files[i].segments) {
            auto in = std::upper_bound(target.begin(), target.end(), s.start,
                                       [](uint32_t a, const Segment &t) { return a < t.start; });
            const Segment &memory = *std::prev(in);
            const uint8_t *have = memory.bytes.data() + (s.start - memory.start);
            for (size_t k = 0; k < s.bytes.size(); k++) {
                if (have[k] == s.bytes[k]) continue;
                if (differ++ == 0) {
                    first = s.start + k;
                    first_target = have[k];
                    first_file = s.bytes[k];
                }
            }
        }
        uint64_t bytes = files[i].bytes();
        if (differ == 0) {
            std::printf("%s: equal, %llu bytes\n", paths[i].c_str(),
                        static_cast<unsigned long long>(bytes));
        } else {
            std::printf("%s: differs at %s: target %s, file %s; %llu of %llu bytes differ\n",
                        paths[i].c_str(), hex(first, 6).c_str(), hex(first_target, 2).c_str(),
                        hex(first_file, 2).c_str(), static_cast<unsigned long long>(differ),
                        static_cast<unsigned long long>(bytes));
            result = kExitDifferent;
        }
    }
    return end_run(result);
}

// ---- -i ----

int info(int port, int speed) {
    Watchdog watchdog;
    uint32_t response = start_target(port, speed, &watchdog, true);
    if ((response >> 16) == 2) fail(kExitTarget, describe_start_failure(response, port));
    std::printf("line status: %s\n", describe_lines(line_status()).c_str());
    if (response != 0) fail(kExitTarget, describe_start_failure(response, port));
    note_watchdog(watchdog);
    run.doing = Doing::showing;

    auto read_failed = [](uint32_t r, uint32_t address) {
        fail(kExitTarget, describe_read_failure({r, address}));
    };
    uint32_t ssp = 0, pc = 0, sr = 0, vbr = 0;
    uint16_t mcr = 0, bar = 0;
    if (uint32_t r = BCM_ReadLong(0, &ssp)) read_failed(r, 0);
    if (uint32_t r = BCM_ReadLong(4, &pc)) read_failed(r, 4);
    std::printf("reset vector: SSP %s, PC %s\n", hex(ssp, 8).c_str(), hex(pc, 8).c_str());
    auto register_failed = [](const char *name, uint32_t r) {
        fail(kExitTarget, std::string("cannot read ") + name + " (" + response_words(r) + ")");
    };
    if (uint32_t r = BCM_RdReg("SR ", &sr)) register_failed("SR", r);
    if (uint32_t r = BCM_RdReg("VBR", &vbr)) register_failed("VBR", r);
    std::printf("SR %s, VBR %s\n", hex(sr & 0xFFFF, 4).c_str(), hex(vbr, 8).c_str());
    if (watchdog.response == 0)
        std::printf("SYPCR %s at the start, %s now\n",
                    describe_sypcr(watchdog.before, watchdog.before).c_str(),
                    describe_sypcr(watchdog.after, watchdog.before).c_str());
    if (uint32_t r = BCM_ReadWord(kTrammcr, &mcr)) read_failed(r, kTrammcr);
    if (uint32_t r = BCM_ReadWord(kTrambar, &bar)) read_failed(r, kTrambar);
    // TRAMBAR bits 15-3 are address bits 23-11 of the 2 KiB array; bit 0 (RAMDS) is set
    // while the array is disabled.
    std::printf("internal RAM: TRAMMCR %s, TRAMBAR %s (base %s, %s)\n", hex(mcr, 4).c_str(),
                hex(bar, 4).c_str(), hex(uint32_t(bar & 0xFFF8) << 8, 6).c_str(),
                bar & 1 ? "array disabled" : "array enabled");

    uint32_t erased = 0, checked = 0;
    auto failure = read_range(kFlashStart, kFlashStart + 1024,
                              [&](uint32_t, const uint8_t *data, uint32_t len) {
                                  for (uint32_t k = 0; k < len; k++) erased += data[k] == 0xFF;
                                  checked += len;
                              });
    if (failure) fail(kExitTarget, describe_read_failure(*failure));
    if (erased == checked)
        std::printf("flash 0x000000-0x0003FF: erased\n");
    else
        std::printf("flash 0x000000-0x0003FF: not erased (%u of 1024 bytes are not 0xFF)\n",
                    checked - erased);
    return end_run(0);
}

// The USB debug cables that ftdi would take, one per line; none is no failure.
int cables() {
    std::string error;
    auto lines = list_cables(error);
    if (!lines) fail(kExitTarget, "cannot list the USB devices: " + error);
    for (const std::string &line : *lines) std::printf("%s\n", line.c_str());
    if (lines->empty())
        std::fprintf(stderr,
                     "kavlo-read: no USB debug cable found (FTDI 0403:6014 or 0403:6010)\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    run_set_program("kavlo-read");
    catch_signals(report_signal, remove_unfinished_output);  // before any file is made
    Settings settings;
    std::string error;
    if (!parse_command_line(argc, argv, settings, error)) usage_error(error);

    setvbuf(stdout, nullptr, _IOLBF, 0);
    switch (settings.mode) {
        case Mode::help:
            std::fputs(kUsage, stdout);
            return end_run(0);
        case Mode::version:
            std::printf("kavlo-read " KAVLO_VERSION "\n");
            return end_run(0);
        case Mode::cables:
            return cables();
        case Mode::info:
            return info(settings.port, settings.speed);
        case Mode::output:
            return copy_out(settings.port, settings.speed, settings.start, settings.end,
                            settings.output);
        case Mode::compare:
        case Mode::none:
            break;
    }
    return compare(settings.port, settings.speed, settings.compare_files);
}
