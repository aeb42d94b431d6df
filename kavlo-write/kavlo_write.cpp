// kavlo-write: programs S-record files into the flash of a CPU32 target through kavlo's flash
// driver and debug cable, at the background port's limit, and verifies them by a CRC that
// the target computes.
//
//   kavlo-write [-p 1|2] [-s SPEED] -d DRIVER [-a] [--verify=crc|read|none] FILE...
//
// Exit status: 0 programmed (and verified), 1 a file reads back different, 2 usage, 3
// interface, target or driver failure, 4 a file cannot be read, 128+n ended by signal n.
#include "job.h"
#include "numbers.h"
#include "read_cmdline.h"
#include "run_end.h"
#include "srec.h"
#include "target.h"

#include "bgndio.h"
#include "bgndprg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>
#include <vector>

using namespace kavlo_read;
using namespace kavlo_write;

namespace {

constexpr int kExitDifferent = 1;
constexpr int kExitTarget = 3;
constexpr int kExitFile = 4;

const char kUsage[] =
    "Usage: kavlo-write [-p 1|2] [-s SPEED] -d DRIVER [-a] [--verify=crc|read|none] FILE...\n"
    "Program S-record files into the flash of a CPU32 target with kavlo's flash driver, and\n"
    "verify them.\n"
    "\n"
    "  -d, --driver DRIVER    the flash driver (S-records, as for kavlo's /D)\n"
    "  -a, --append           do not erase the flash first (as kavlo's /A)\n"
    "      --verify=MODE      crc: the target computes the CRC of what was programmed, and\n"
    "                         only a range whose CRC differs is read back (the default);\n"
    "                         read: read every byte back; none: do not verify\n"
    "  -p, --port 1|2         parallel port LPT1 or LPT2 (default 1; KAVLO_LPT1/KAVLO_LPT2\n"
    "                         map them as for kavlo)\n"
    "  -s, --speed SPEED      clock delay 0 to 15 (default 0, the fastest)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "FILE holds S1, S2 or S3 records. Numbers are decimal or 0x hexadecimal. Exit status:\n"
    "0 programmed and verified, 1 a file reads back different, 2 usage, 3 interface, target\n"
    "or driver failure, 4 a file cannot be read, 128+n ended by signal n.\n";

// What the run is doing, for the report of a signal.
enum class Doing { starting, loading, erasing, programming, verifying };
// report_signal builds its message from these two, so run has to update them as it moves from step
// to step.
Doing doing = Doing::starting;
std::string doing_file;

// A signal ends the run at the next port access; once the run has ended (its lines out, the
// exit status chosen) it interrupts nothing.
bool report_signal(int sig) {
    std::string name = signal_name(sig);
    Ending ending = run_ending();
    // The result is already out, so the signal only gets a late notice; false tells the caller
    // that nothing is interrupted.
    if (ending == Ending::ended) {
        report_late_signal(name);
        return false;
    }
    // Here the work on the flash is over, so the message speaks of the output and not of what
    // doing last held.
    if (ending == Ending::reporting) {
        report_interrupt(name, "printing the result", "; it did not reach standard output");
        return true;
    }
    std::string what = doing == Doing::starting      ? "starting the target"
                       : doing == Doing::loading     ? "loading the flash driver"
                       : doing == Doing::erasing     ? "erasing the flash"
                       : doing == Doing::programming ? "programming " + doing_file
                                                     : "verifying " + doing_file;
    // The advice follows the state of the flash: nothing is said before the erase step, a new run
    // is advised while erasing or programming, and a comparison is enough once the file is in.
    const char *note = doing == Doing::starting || doing == Doing::loading ? ""
                       : doing == Doing::verifying
                           ? "; it is programmed, not verified: compare it with kavlo-read -c"
                           : "; the flash is incomplete: run kavlo-write again";
    report_interrupt(name, what, note);
    return true;
}

SrecData read_file(const std::string &path, bool is_driver) {
    try {
        SrecData data = read_srec_file(path);
        // Only files for the flash are refused; the driver goes into RAM, where a byte can be
        // written again. The FileError thrown here is caught just below, so it ends the run like
        // an unreadable file.
        if (!is_driver && data.overwritten)
            throw FileError(path + ": " + std::to_string(data.overwritten) +
                            (data.overwritten == 1 ? " byte is" : " bytes are") +
                            " given twice with different values; a flash cell keeps one: "
                            "correct the file");
        return data;
    } catch (const FileError &e) {
        fail(kExitFile, e.what());
    }
}

// The verdict's words on the file's line.
std::string verdict_words(const Verdict &v, uint64_t bytes) {
    // Only differs leaves the switch, because the address and byte values below mean something for
    // that kind alone.
    switch (v.kind) {
        case Verdict::crc_equal:
            return "CRC equal";
        case Verdict::read_equal:
            return "read back equal";
        case Verdict::not_verified:
            return "not verified";
        case Verdict::differs:
            break;
    }
    return "differs at " + hex(v.first, 6) + ": flash " + hex(v.flash, 2) + ", file " +
           hex(v.file, 2) + "; " + std::to_string(v.differ) + " of " + std::to_string(bytes) +
           " bytes differ";
}

// Carries out the whole run: reads the files, starts the target, loads the driver, erases unless
// append is set, then programs and verifies each file before going to the next. A TargetError from
// any of these steps ends the run with the target's exit status.
int run(int port, int speed, const std::string &driver_path, bool append, Verify mode,
        const std::vector<std::string> &paths) {
    // The driver and all files are read before the target is started, so an unreadable file ends
    // the run with the flash as it was.
    SrecData driver = read_file(driver_path, true);
    std::vector<SrecData> files;
    uint64_t total = 0;
    for (const std::string &p : paths) {
        files.push_back(read_file(p, false));
        // Counts data bytes only; the fill in gaps is not known until the blocks are cut.
        total += files.back().bytes();
    }

    bdm_set_loss_note("the flash is incomplete: run kavlo-write again once the cable is back");
    try {
        // The watchdog off right after the start, as kavlo-read turns it off: a chip erase
        // outlasts its timeout. A target where it stays on is programmed all the same.
        Watchdog watchdog;
        uint32_t response = start_target(port, speed, &watchdog);
        if (response != 0) fail(kExitTarget, describe_start_failure(response, port));
        BGND_WatchdogNote(watchdog.response, watchdog.after,
                          "a run longer than its timeout ends in a reset of the target");
        doing = Doing::loading;
        load_driver(driver);
        if (!append) {
            doing = Doing::erasing;
            // The erase is a job of its own, with its own start and stop command; each file later
            // opens another one.
            driver_start();
            driver_erase();
            driver_stop();
            std::printf("flash erased\n");
        }

        Programmed programmed;
        // With -a no cell is known to be erased, so no gap is filled. Otherwise the chip has just
        // been erased and only earlier files of this run can have written to a gap: if one
        // programmed 0x1000 to 0x1010, a gap from 0x0FF8 to 0x1008 in the next file is left alone,
        // as 0xFF bytes would be programmed over its data. The capture by reference lets the test
        // see ranges added later.
        ErasedTest erased = [&](uint32_t start, uint32_t end) {
            return !append && !programmed.touches(start, end);
        };
        int result = 0;
        Progress progress(total);
        uint64_t done = 0;
        for (size_t i = 0; i < files.size(); i++) {
            doing = Doing::programming;
            doing_file = paths[i];
            // program_segments counts from 0 for each file, so the bytes of the earlier files are
            // added: after 1000 bytes, an n of 256 shows as 1256.
            uint64_t before = done;
            Buffer buffer = program_segments(files[i].segments, erased, [&](uint64_t n) {
                done = before + n;
                // Fill bytes are in done but not in total. Without the cap done could pass total,
                // and the unsigned difference in Progress::update would wrap to a huge time left.
                progress.update(std::min(done, total));
            });
            // Added only now, because the ranges guard against earlier files; the gaps between a
            // file's own segments hold none of its data.
            for (const Segment &s : files[i].segments) programmed.add(s.start, s.end());

            doing = Doing::verifying;
            // After the last file the driver gets no more commands: what the CRC covers of it
            // is not put back.
            Verdict v = verify_segments(files[i].segments, mode, buffer, i + 1 < files.size());
            // Closes the progress line first, so that the note and the result below do not run on
            // behind it.
            progress.end();
            // The note goes to stderr, which leaves stdout with the result lines.
            if (!v.fallback.empty())
                std::fprintf(stderr,
                             "kavlo-write: the target cannot compute the CRC (%s); %s verified by "
                             "reading back instead\n",
                             v.fallback.c_str(), paths[i].c_str());
            std::printf("%s: programmed %llu bytes, %s\n", paths[i].c_str(),
                        static_cast<unsigned long long>(files[i].bytes()),
                        verdict_words(v, files[i].bytes()).c_str());
            // A file that differs does not stop the run: the remaining files are still programmed,
            // and the status stays 1 even if they all verify.
            if (v.kind == Verdict::differs) result = kExitDifferent;
        }
        return end_run(result);
    } catch (const TargetError &e) {
        // Leaving the try block has already destroyed progress, whose destructor ends an open
        // progress line, so the message starts on a line of its own.
        fail(kExitTarget, e.what());
    }
}

}  // namespace

int main(int argc, char **argv) {
    run_set_program("kavlo-write");
    catch_signals(report_signal, nullptr);
    // Each long option returns a letter, so both spellings share a case below. The v of --verify
    // is missing from the short option string, so it has no short form.
    static const option options[] = {
        {"port", required_argument, nullptr, 'p'},   {"speed", required_argument, nullptr, 's'},
        {"driver", required_argument, nullptr, 'd'}, {"append", no_argument, nullptr, 'a'},
        {"verify", required_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    int port = 1, speed = 0;
    std::string error;
    std::string driver;
    bool append = false;
    Verify mode = Verify::crc;
    std::vector<std::string> files;
    // An operand, among the options or behind --: a file to program.
    auto file = [&files](const char *name) {
        if (*name == '\0') usage_error("a file name is empty");
        files.push_back(name);
    };

    // Turns off getopt's own messages; the cases below word the errors through usage_error.
    opterr = 0;
    int opt;
    // The leading - hands over operands in their place among the options, as option 1, and the :
    // after it makes a missing value come back as ':' instead of '?'.
    while ((opt = getopt_long(argc, argv, "-:p:s:d:ahV", options, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                if (!parse_port(optarg, port, error)) usage_error(error);
                break;
            case 's':
                if (!parse_speed(optarg, speed, error)) usage_error(error);
                break;
            case 'd':
                // An empty name is refused two lines down, so a driver that is not empty means
                // that -d was given before.
                if (!driver.empty()) usage_error("only one flash driver");
                driver = optarg;
                if (driver.empty()) usage_error("the driver file name is empty");
                break;
            case 'a':
                append = true;
                break;
            case 'v':
                // The mode must match exactly; getopt accepts shortened option names, but not
                // shortened values.
                if (std::strcmp(optarg, "crc") == 0)
                    mode = Verify::crc;
                else if (std::strcmp(optarg, "read") == 0)
                    mode = Verify::read;
                else if (std::strcmp(optarg, "none") == 0)
                    mode = Verify::none;
                else
                    usage_error(std::string("--verify takes crc, read or none, not '") + optarg +
                                "'");
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                // Ends the run at once, so -h needs neither a driver nor a file, and arguments
                // behind it are not looked at.
                return end_run(0);
            case 'V':
                std::printf("kavlo-write " KAVLO_VERSION "\n");
                return end_run(0);
            case 1:
                file(optarg);
                break;
            case ':':
                // usage_error must not return, or this case would run on into the default one.
                usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    for (int i = optind; i < argc; i++) file(argv[i]);  // behind --, whatever they look like
    if (driver.empty()) usage_error("no flash driver: give -d DRIVER");
    if (files.empty()) usage_error("no file to program");

    // Output to a pipe or a file would otherwise be held back in a full buffer; by lines, "flash
    // erased" and each file's result appear as they happen. It has to come before the first output
    // on stdout, and the paths that print earlier have returned.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(port, speed, driver, append, mode, files);
}
