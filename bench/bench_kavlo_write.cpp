// kavlo-write's job on the simulated board with the 256 KiB application of
// bench_kavlo_program: frames per programmed byte (counted as that benchmark counts kavlo's:
// the job from its start command to its stop), the board's time to program and to verify
// by the target's CRC on the parallel port, the modelled time on the USB cable at 1 MHz (with
// round trips of 125 us and of 1 ms), the
// CRC routine's own time on the target, the ratio to kavlo's run with /V on the same work,
// and the host time of the emulated run. Then kavlo-read -c's comparison of 512 KiB by CRC.
// Goals (exit status 1 when one is missed): at most 0.80 frames per byte, the images exact;
// program and verify in at most 20 s of board time on the parallel port, 8 s on USB at 1 MHz
// with 125 us round trips and 9 s with 1 ms; the comparison of 512 KiB in at most 2 s of board time
// (the target's and its frames); at most 2 s of host time per 256 KiB. With --counts (as ctest runs
// it) only the counts and images decide: the times are the benchmark's, as bench_kavlo_program's
// are.
//
// usage: bench_kavlo_write APP.S19 DRIVER.S19 [--counts]
#include "bgndprg.h"
#include "board.h"
#include "board_probe.h"
#include "job.h"
#include "lpt.h"
#include "lpt_link.h"
#include "lpt_sim.h"
#include "quiet.h"
#include "srec.h"
#include "target.h"
#include "target_crc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace kavlo_read;
using namespace kavlo_write;

namespace {

// A fresh board on LPT1 through port, started, its driver loaded and the flash erased.
host::SimTarget &board_with_driver(const std::string &port, const SrecData &driver) {
    lpt_release_all();
    setenv("KAVLO_LPT1", port.c_str(), 1);
    if (start_target(1, 0) != 0) throw TargetError("the simulated board does not start");
    load_driver(driver);
    driver_start();
    driver_erase();
    driver_stop();
    return *lpt_sim_target();
}

struct Run {
    uint64_t frames = 0, program_us = 0, verify_us = 0;
    double host_s = 0;
    bool exact = false;
    Buffer buffer;
};

Run program_and_verify(host::SimTarget &target, const SrecData &app) {
    sim::Board &board = target.board;
    sim::BoardProbe &probe = target.probe;
    Run r;
    target.reset_counts();
    uint64_t t0 = probe.now_us();
    auto h0 = std::chrono::steady_clock::now();
    Buffer buffer = program_segments(
        app.segments, [](uint32_t, uint32_t) { return true; }, [](uint64_t) {});
    r.buffer = buffer;
    r.frames = target.counts().frames;
    uint64_t t1 = probe.now_us();
    Verdict v = verify_segments(app.segments, Verify::crc, buffer, false);
    r.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
    r.program_us = t1 - t0;
    r.verify_us = probe.now_us() - t1;
    r.exact = v.kind == Verdict::crc_equal;
    for (const Segment &s : app.segments)
        for (size_t k = 0; k < s.bytes.size(); k++)
            if (board.flash()[s.start + k] != s.bytes[k]) r.exact = false;
    return r;
}

bool check(bool met, const char *goal) {
    std::printf("  goal %s: %s\n", goal, met ? "met" : "MISSED");
    return met;
}

// kavlo-read -c of 512 KiB by CRC on a fresh board through port: its board time in s.
double compare_512k(const std::string &port, bool &equal) {
    lpt_release_all();
    setenv("KAVLO_LPT1", port.c_str(), 1);
    lpt_base(1);
    sim::Board &board = *lpt_sim_board();
    sim::BoardProbe &probe = lpt_sim_target()->probe;
    std::mt19937 fill(42);
    for (uint32_t i = 0; i < sim::kFlashSize; i++) board.flash()[i] = uint8_t(fill());
    if (start_target(1, 0) != 0) return 1e9;
    SrecData file;
    file.segments.push_back({0, std::vector<uint8_t>(board.flash().begin(), board.flash().end())});
    std::vector<Range> ranges = covered_ranges({file});
    uint64_t t0 = probe.now_us();
    TargetCrc crc = TargetCrc::own_ram(kCrcRamBase);
    std::vector<Segment> target;
    auto failure = memory_for_compare({file}, ranges, &crc, target, [](uint64_t) {});
    double seconds = double(probe.now_us() - t0) / 1e6;
    equal =
        !failure && crc.ready() && target.size() == 1 && target[0].bytes == file.segments[0].bytes;
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    bool counts_only = argc > 1 && std::string(argv[argc - 1]) == "--counts";
    if (counts_only) argc--;
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_kavlo_write APP.S19 DRIVER.S19 [--counts]\n");
        return 2;
    }
    setenv("KAVLO_SIM_ERASE_MS", "20", 1);  // the erase is not measured
    unsetenv("KAVLO_SIM_FAULT");
    unsetenv("KAVLO_SIM_FLASH");
    unsetenv("KAVLO_SIM_MODCLK");
    setenv("KAVLO_SIM_USB_ROUND_TRIP_US", "125", 1);
    SrecData app, driver;
    try {
        app = read_srec_file(argv[1]);
        driver = read_srec_file(argv[2]);
    } catch (const FileError &e) {
        std::fprintf(stderr, "bench_kavlo_write: %s\n", e.what());
        return 2;
    }
    double bytes = double(app.bytes());
    bool ok = true, times = true;
    try {
        // The parallel port, three runs: the board's figures are the same in each, the host
        // time is the least, so that a busy machine can only make it larger.
        Run p;
        for (int round = 0; round < 3; round++) {
            Run r = program_and_verify(board_with_driver("sim", driver), app);
            if (round == 0 || r.host_s < p.host_s) p = r;
        }
        sim::BoardProbe &probe = lpt_sim_target()->probe;
        // The routine alone over the whole application, its frames included (some 30).
        TargetCrc crc = TargetCrc::in_driver_ram(p.buffer.address, p.buffer.length, false);
        uint64_t c0 = probe.now_us();
        bool crc_ran =
            crc.crc(app.segments[0].start, uint32_t(app.segments[0].bytes.size())).has_value();
        double crc_s = double(probe.now_us() - c0) / 1e6;
        crc.restore();
        double fpb = double(p.frames) / bytes;
        double total_s = double(p.program_us + p.verify_us) / 1e6;
        std::printf("kavlo-write, %.0f KiB on the parallel port (sim):\n", bytes / 1024);
        std::printf("  frames: %llu to program, %.4f per byte; image %s\n",
                    static_cast<unsigned long long>(p.frames), fpb,
                    p.exact ? "exact, CRC equal" : "DIFFERENT");
        std::printf("  board time: %.3f s to program, %.3f s to verify by CRC, %.3f s in all\n",
                    double(p.program_us) / 1e6, double(p.verify_us) / 1e6, total_s);
        std::printf("  the CRC routine over the application: %.3f s of the target's time%s\n",
                    crc_s, crc_ran ? "" : " (FAILED)");
        std::printf("  host time (least of 3 runs): %.3f s (%.2f s per 256 KiB)\n", p.host_s,
                    p.host_s * 262144 / bytes);

        // kavlo on the same work, with /V.
        double kavlo_s = 0;
        {
            Quiet quiet;
            lpt_release_all();
            if (BPRG_Init(1, 0) == 0 && BPRG_Driver(argv[2]) == 0 && BPRG_Erase() == 0) {
                sim::BoardProbe &probe = lpt_sim_target()->probe;
                uint64_t t0 = probe.now_us();
                if (BPRG_Application(argv[1], 1) == 0) kavlo_s = double(probe.now_us() - t0) / 1e6;
            }
        }
        std::printf("  kavlo with /V on the same work: %.3f s of board time, %.1f times as long\n",
                    kavlo_s, total_s > 0 ? kavlo_s / total_s : 0);
        ok = check(fpb <= 0.80, "at most 0.80 frames per programmed byte") && ok;
        ok = check(p.exact && crc_ran, "the image exact, the CRC run") && ok;
        times = check(total_s <= 20.0, "program and verify in at most 20 s of board time");
        times = check(p.host_s * 262144 / bytes <= 2.0, "at most 2 s of host time per 256 KiB") &&
                times;

        // The USB cable at 1 MHz, with round trips of 125 us and of 1 ms.
        for (uint32_t trip_us : {125u, 1000u}) {
            setenv("KAVLO_SIM_USB_ROUND_TRIP_US", std::to_string(trip_us).c_str(), 1);
            host::SimTarget &u = board_with_driver("ftdi:sim,khz=1000", driver);
            LptLinkCounts l0 = lpt_link_counts(1);
            Run usb = program_and_verify(u, app);
            LptLinkCounts l1 = lpt_link_counts(1);
            double usb_s = double(usb.program_us + usb.verify_us) / 1e6;
            double limit = trip_us <= 125 ? 8.0 : 9.0;
            std::printf("kavlo-write on the USB cable at 1000 kHz, %u us round trips:\n", trip_us);
            std::printf(
                "  frames %llu (%s the parallel port's); %.3f s to program, %.3f s to verify, "
                "%.3f s in all; image %s\n",
                static_cast<unsigned long long>(usb.frames),
                usb.frames == p.frames ? "as" : "NOT as", double(usb.program_us) / 1e6,
                double(usb.verify_us) / 1e6, usb_s, usb.exact ? "exact" : "DIFFERENT");
            std::printf("  round trips %llu, transfers %llu\n",
                        static_cast<unsigned long long>(l1.round_trips - l0.round_trips),
                        static_cast<unsigned long long>(l1.transfers - l0.transfers));
            ok = check(usb.exact && usb.frames == p.frames, "the image exact, the same frames") &&
                 ok;
            char goal[64];
            std::snprintf(goal, sizeof goal, "program and verify in at most %.0f s", limit);
            times = check(usb_s <= limit, goal) && times;
        }
        setenv("KAVLO_SIM_USB_ROUND_TRIP_US", "125", 1);

        // kavlo-read -c of 512 KiB.
        std::printf("kavlo-read -c of 512 KiB by the target's CRC:\n");
        for (const char *port : {"sim", "ftdi:sim,khz=1000"}) {
            bool equal = false;
            double s = compare_512k(port, equal);
            std::printf("  %s: %.3f s of board time (%s)\n", port, s,
                        equal ? "confirmed by CRC" : "NOT CONFIRMED");
            ok = check(equal, "the image confirmed") && ok;
            times = check(s <= 2.0, "at most 2 s") && times;
        }
    } catch (const TargetError &e) {
        std::fprintf(stderr, "bench_kavlo_write: %s\n", e.what());
        return 1;
    }
    return ok && (times || counts_only) ? 0 : 1;
}
