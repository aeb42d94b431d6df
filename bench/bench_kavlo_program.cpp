// Programming a 256 KiB application on the simulated board, without and with verification:
// frames and port accesses per programmed byte (the frame counts are checked against what
// the mailbox protocol takes, exit status 1 if they differ), the share of the board's time
// the host spent waiting for the driver, the instructions the board's CPU executed per
// programmed byte, and the host time per byte. Host times are the least of the runs of each
// kind (three by default), taken in turns, so that a busy machine can only make a figure
// larger; the goal is a whole run without /V in under 2 s.
//
// usage: bench_kavlo_program APP.S19 DRIVER.S19 [ROUNDS]
//   APP.S19 must hold 256 KiB in records that fill 512-byte blocks exactly (build/bench/
//   app256k.s19, written by mkapp at build time); DRIVER.S19 is examples/flashdrv.s19;
//   ROUNDS (default 3) is the number of runs of each kind.
#include "bgndio.h"
#include "bgndprg.h"
#include "board.h"
#include "lpt_sim.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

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

// The engine's busy indicator goes to standard output; the report should not.
class Quiet {
public:
    Quiet() : saved_(dup(1)) {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

struct Measured {
    int16_t rc = -1;
    sim::PortCounts counts;
    uint64_t sim_us = 0;
    uint64_t instructions = 0;
    double host_s = 0;
};

Measured program(sim::Board &board, const char *app, bool verify) {
    Quiet quiet;
    Measured m;
    if (BPRG_Erase() != 0) return m;
    board.reset_counts();
    board.clear_log();
    uint64_t sim_start = board.now_us();
    uint64_t instructions = board.instructions();
    auto start = std::chrono::steady_clock::now();
    m.rc = BPRG_Application(app, verify);
    m.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.sim_us = board.now_us() - sim_start;
    m.instructions = board.instructions() - instructions;
    m.counts = board.counts();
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

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc == 4 ? atoi(argv[3]) : 3;
    if ((argc != 3 && argc != 4) || rounds < 1) {
        fprintf(stderr, "usage: bench_kavlo_program APP.S19 DRIVER.S19 [ROUNDS]\n");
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
    sim::Board &board = *lpt_sim_board();

    // The runs of each kind in turns; the counts are the same in every run, the host time is
    // the least.
    Measured best[2];
    for (int round = 0; round < rounds; round++)
        for (bool verify : {false, true}) {
            Measured m = program(board, argv[1], verify);
            if (m.rc != 0) {
                fprintf(stderr, "bench_kavlo_program: programming failed (%d)\n", m.rc);
                return 1;
            }
            Measured &b = best[verify];
            if (round == 0 || m.host_s < b.host_s) b = m;
        }
    bool ok = true;
    for (bool verify : {false, true}) ok = report(best[verify], verify) && ok;
    return ok ? 0 : 1;
}
