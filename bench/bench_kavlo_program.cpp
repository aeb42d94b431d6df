// Programming a 256 KiB application on the simulated board, without and with verification:
// frames and port accesses per programmed byte (the frame counts are checked against what
// the mailbox protocol takes, exit status 1 if they differ), the share of the board's time
// the host spent waiting for the driver, the instructions the board's CPU executed per
// programmed byte, and the host time per byte. Host times are the least of the runs of each
// kind (three by default), taken in turns, so that a busy machine can only make a figure
// larger; the goal is a whole run without /V in under 2 s. Then the run without /V on the
// USB cable (ftdi:sim, the MPSSE model) at 1000 kHz with USB round trips of 125 us and 1 ms
// (KAVLO_SIM_USB_ROUND_TRIP_US), and at 2000 kHz with 125 us: frames (the same as on the
// parallel port), round trips, bytes each way, the modelled time and its ratio to the wire
// time of the frames (16 clock periods and 4 GPIO commands of 1 us each), and the frames per
// round trip of the batched block transfer (one 512-byte block written into the RAM). At
// 1000 kHz the goals are at most 20 s (22 s with 1 ms round trips), at most 2500 round trips
// and at least 200 frames per round trip in a block; exit status 1 when one is missed (not with
// --counts, which ctest gives: its check is of the counts; the times are the benchmark's).
//
// usage: bench_kavlo_program APP.S19 DRIVER.S19 [ROUNDS] [--counts]
//   APP.S19 must hold 256 KiB in records that fill 512-byte blocks exactly (build/bench/
//   app256k.s19, written by mkapp at build time); DRIVER.S19 is examples/flashdrv.s19;
//   ROUNDS (default 3) is the number of runs of each kind.
#include "bgndcom.h"
#include "bgndio.h"
#include "bgndprg.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_link.h"
#include "lpt_sim.h"
#include "quiet.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t kAppBytes = 256 * 1024;
constexpr uint64_t kBlocks = kAppBytes / 512;

uint64_t accesses(const sim::PortCounts &c) {
    return c.status_reads + c.control_reads + c.control_writes + c.data_writes;
}

// Frames the mailbox takes for the application: start (WDREG D0, GO, RDREG D0, D1, A0),
// then per block the response to the last one (RDREG D0), one WRITE of the first byte and
// one FILL per further byte, WDREG D0, D1, A0, A1 and GO; with verification the response to
// this block, one READ and one DUMP per further byte; at the end one more response and stop.
uint64_t expected_frames(bool verify) {
    const uint64_t rdreg = 3, wrreg = 4, go = 1, write_b = 5, fill_b = 3, read_b = 4, dump_b = 2;
    uint64_t start = wrreg + go + 3 * rdreg;
    uint64_t block = rdreg + write_b + 511 * fill_b + 4 * wrreg + go;
    if (verify) block += rdreg + read_b + 511 * dump_b;
    uint64_t end = rdreg + wrreg + go + rdreg;
    return start + kBlocks * block + end;
}

struct Measured {
    int16_t rc = -1;
    sim::PortCounts counts;
    uint64_t sim_us = 0;
    uint64_t instructions = 0;
    double host_s = 0;
};

Measured program(host::SimTarget &target, const char *app, bool verify) {
    sim::BoardProbe &probe = target.probe;
    Quiet quiet;
    Measured m;
    if (BPRG_Erase() != 0) return m;
    target.reset_counts();
    probe.clear_log();
    uint64_t sim_start = probe.now_us();
    uint64_t instructions = probe.instructions();
    auto start = std::chrono::steady_clock::now();
    m.rc = BPRG_Application(app, verify);
    m.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.sim_us = probe.now_us() - sim_start;
    m.instructions = probe.instructions() - instructions;
    m.counts = target.counts();
    return m;
}

bool report(const Measured &m, bool verify) {
    const sim::PortCounts &c = m.counts;
    uint64_t all = accesses(c);
    // Every status poll of a wait is one status and one control read and nothing else; every
    // frame has one control read (its line check).
    uint64_t polls = c.control_reads - c.frames;
    double bytes = double(kAppBytes);
    uint64_t want = expected_frames(verify);

    printf("%s\n", verify ? "with /V (verify):" : "without /V:");
    printf("  frames: %llu (%.4f per byte), expected %llu: %s\n", (unsigned long long)c.frames,
           double(c.frames) / bytes, (unsigned long long)want,
           c.frames == want ? "exact" : "DIFFERENT");
    printf(
        "  port accesses: %llu (%.2f per byte: status reads %.2f, control reads %.2f, "
        "control writes %.2f)\n",
        (unsigned long long)all, double(all) / bytes, double(c.status_reads) / bytes,
        double(c.control_reads) / bytes, double(c.control_writes) / bytes);
    printf("  board time: %.3f s, %.1f us per byte (1 us per access, 0.25 us per delay unit)\n",
           double(m.sim_us) / 1e6, double(m.sim_us) / bytes);
    printf("  waiting for the driver: %llu polls, %.1f %% of the board time\n",
           (unsigned long long)polls, 100.0 * 2.0 * double(polls) / double(m.sim_us));
    printf("  target CPU: %llu instructions, %.1f per byte\n", (unsigned long long)m.instructions,
           double(m.instructions) / bytes);
    printf("  host time (least of the runs): %.3f s in all, %.2f us per byte%s\n", m.host_s,
           1e6 * m.host_s / bytes,
           verify           ? ""
           : m.host_s < 2.0 ? " (goal: under 2 s, met)"
                            : " (goal: under 2 s, MISSED)");
    return c.frames == want;
}

double frame_wire_us(uint32_t khz) {
    return 16 * 1000.0 / khz + 4;
}

// The run without /V on ftdi:sim at khz with USB round trips of round_trip_us; false when it
// fails or its frames differ. goals: false when a goal at 1000 kHz is missed.
bool usb_program(uint32_t khz, uint32_t round_trip_us, const char *app, const char *driver,
                 bool &goals_met) {
    lpt_release_all();
    setenv("KAVLO_LPT1", ("ftdi:sim,khz=" + std::to_string(khz)).c_str(), 1);
    setenv("KAVLO_SIM_USB_ROUND_TRIP_US", std::to_string(round_trip_us).c_str(), 1);
    std::string name =
        "usb " + std::to_string(khz) + " kHz, " + std::to_string(round_trip_us) + " us round trips";
    const char *label = name.c_str();
    int16_t rc;
    {
        Quiet quiet;
        rc = BPRG_Init(1, 0) == 0 ? BPRG_Driver(driver) : 2;
    }
    host::SimTarget *target = lpt_sim_target();
    if (rc != 0 || !target) {
        printf("%s, program 256 KiB without /V: FAILED (no driver)\n", label);
        return false;
    }
    // The batched block transfer on its own: one 512-byte block into the external RAM.
    uint8_t block[512];
    for (int i = 0; i < 512; i++) block[i] = static_cast<uint8_t>(i * 3);
    uint64_t frames0 = target->counts().frames;
    LptLinkCounts b0 = lpt_link_counts(1);
    if (BCM_WriteBytes(0x100000, block, sizeof block) != 0) return false;
    double block_per_trip = double(target->counts().frames - frames0) /
                            double(lpt_link_counts(1).round_trips - b0.round_trips);

    LptLinkCounts before = lpt_link_counts(1);
    Measured m = program(*target, app, false);
    LptLinkCounts after = lpt_link_counts(1);
    if (m.rc != 0) {
        printf("%s, program 256 KiB without /V: FAILED (%d)\n", label, m.rc);
        return false;
    }
    double modelled = m.sim_us / 1e6;
    double ratio = modelled / (m.counts.frames * frame_wire_us(khz) / 1e6);
    uint64_t trips = after.round_trips - before.round_trips;
    printf(
        "%s, program 256 KiB without /V: %.1f s modelled, wire ratio %.2f, %.0f frames per "
        "round trip\n",
        label, modelled, ratio, block_per_trip);
    printf(
        "  frames %llu (%s), round trips %llu (%.1f frames each over the whole run), bytes out "
        "%llu, bytes in %llu\n",
        (unsigned long long)m.counts.frames,
        m.counts.frames == expected_frames(false) ? "exact" : "DIFFERENT",
        (unsigned long long)trips, trips ? double(m.counts.frames) / double(trips) : 0.0,
        (unsigned long long)(after.bytes_out - before.bytes_out),
        (unsigned long long)(after.bytes_in - before.bytes_in));
    bool ok = m.counts.frames == expected_frames(false);
    if (khz == 1000) {
        // The time goal: 20 s with round trips of 125 us, 22 s with 1 ms.
        double limit_s = round_trip_us <= 125 ? 20.0 : 22.0;
        bool goals = modelled <= limit_s && trips <= 2500 && block_per_trip >= 200;
        printf(
            "  goals at 1000 kHz (at most %.0f s, at most 2500 round trips, at least 200 frames "
            "per round trip in a block): %s\n",
            limit_s, goals ? "met" : "MISSED");
        goals_met = goals_met && goals;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    bool counts_only = argc > 1 && std::string(argv[argc - 1]) == "--counts";
    if (counts_only) argc--;
    int rounds = argc == 4 ? atoi(argv[3]) : 3;
    if ((argc != 3 && argc != 4) || rounds < 1) {
        fprintf(stderr, "usage: bench_kavlo_program APP.S19 DRIVER.S19 [ROUNDS] [--counts]\n");
        return 2;
    }
    setenv("KAVLO_LPT1", "sim", 1);
    setenv("KAVLO_SIM_ERASE_MS", "20", 1);  // the erase is not measured
    unsetenv("KAVLO_SIM_FAULT");
    unsetenv("KAVLO_SIM_FLASH");
    int16_t rc;
    {
        Quiet quiet;
        rc = BPRG_Init(1, 0) == 0 ? BPRG_Driver(argv[2]) : 2;
    }
    if (rc != 0) {
        fprintf(stderr, "bench_kavlo_program: no driver on the simulated board\n");
        return 1;
    }
    host::SimTarget &target = *lpt_sim_target();

    // The runs of each kind in turns; the counts are the same in every run, the host time is
    // the least.
    Measured best[2];
    for (int round = 0; round < rounds; round++)
        for (bool verify : {false, true}) {
            Measured m = program(target, argv[1], verify);
            if (m.rc != 0) {
                fprintf(stderr, "bench_kavlo_program: programming failed (%d)\n", m.rc);
                return 1;
            }
            Measured &b = best[verify];
            if (round == 0 || m.host_s < b.host_s) b = m;
        }
    bool ok = true;
    for (bool verify : {false, true}) ok = report(best[verify], verify) && ok;
    bool goals = true;
    for (uint32_t round_trip_us : {125u, 1000u})
        ok = usb_program(1000, round_trip_us, argv[1], argv[2], goals) && ok;
    ok = usb_program(2000, 125, argv[1], argv[2], goals) && ok;
    unsetenv("KAVLO_SIM_USB_ROUND_TRIP_US");
    return ok && (goals || counts_only) ? 0 : 1;
}
