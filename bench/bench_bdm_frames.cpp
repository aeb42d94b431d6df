// Benchmark: a long series of frames through bgndio on the simulated board. Prints the port
// accesses per frame, checks them against the minimum of the bit loop (17 bit times of one
// status read and three control writes, plus the line check of one status and one control
// read), and the host time per frame and per port access spent outside the board.
//
// The board's own share is measured by replaying the recorded accesses of one frame on a
// second board as often, with no driver in between. The two are timed in interleaved rounds
// and each figure is the fastest of its rounds: noise on a loaded machine only ever adds
// time, so the minima are the figures with the least of it, and both have met the same load.
//
// usage: bench_bdm_frames [FRAMES]   (default 200000); exit status 1 if the minimum is missed
#include "bgndio.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_sim.h"
#include "replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t accesses(const sim::PortCounts &c) {
    return c.status_reads + c.control_reads + c.control_writes + c.data_writes;
}

}  // namespace

int main(int argc, char **argv) {
    long frames = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
    if (frames < 1) {
        std::fprintf(stderr, "usage: bench_bdm_frames [FRAMES]\n");
        return 2;
    }
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    unsetenv("KAVLO_SIM_FLASH");
    if (bdm_init(0, 0) != 0) return 2;
    host::SimTarget &target = *lpt_sim_target();
    sim::BoardProbe &probe = target.probe;
    bdm_stop();

    // One frame, recorded for the replay.
    target.cable.set_trace(true);
    bdm_clock(0x0000);
    std::vector<sim::PortAccess> frame = target.cable.trace();
    target.cable.set_trace(false);
    target.cable.clear_trace();

    // Rounds of the frames through bgndio, each followed by the replay of as many frames.
    constexpr long kRounds = 201;
    long per_round = frames / kRounds > 0 ? frames / kRounds : 1;
    frames = per_round * kRounds;
    std::vector<double> all_rounds, board_rounds;  // seconds per round
    target.reset_counts();
    uint64_t sim_start = probe.now_us();
    for (long round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < per_round; ++n)
            if (bdm_clock(0x0000) != 0x0000FFFF) {
                std::fprintf(stderr, "bench_bdm_frames: unexpected answer in frame %ld\n", n);
                return 2;
            }
        all_rounds.push_back(seconds_since(start));
        board_rounds.push_back(replay_seconds(frame, static_cast<uint64_t>(per_round)));
    }
    std::sort(all_rounds.begin(), all_rounds.end());
    std::sort(board_rounds.begin(), board_rounds.end());
    double total = all_rounds[0], in_board = board_rounds[0];
    // What separates the fastest rounds from the next ones: the noise left in the minima.
    double noise =
        std::max(all_rounds[kRounds / 10] - total, board_rounds[kRounds / 10] - in_board);
    sim::PortCounts c = target.counts();
    double sim_us = double(probe.now_us() - sim_start) / frames;

    double per_frame = double(accesses(c)) / frames;
    const double minimum = 17 * (1 + 3) + 2;
    double outside_us = (total - in_board) * 1e6 / per_round;
    std::printf("frames: %ld NOP frames at speed 0 on the simulated board (%llu received)\n",
                frames, (unsigned long long)c.frames);
    std::printf(
        "port accesses per frame: %.2f (status reads %.2f, control reads %.2f, "
        "control writes %.2f, data writes %.2f), delay units %.2f\n",
        per_frame, double(c.status_reads) / frames, double(c.control_reads) / frames,
        double(c.control_writes) / frames, double(c.data_writes) / frames,
        double(c.delay_units) / frames);
    std::printf(
        "minimum: %.0f = 17 x (1 status read + 3 control writes) + line check "
        "(1 status read + 1 control read): %s\n",
        minimum, per_frame == minimum ? "met" : "MISSED");
    std::printf(
        "host time per frame (fastest of %ld rounds of %ld frames): %.3f us in all, "
        "%.3f us in the board\n",
        kRounds, per_round, total * 1e6 / per_round, in_board * 1e6 / per_round);
    double noise_us = noise * 1e6 / per_round;
    if (outside_us > noise_us) {
        std::printf(
            "host time outside the board: %.3f us per frame (noise %.3f us), %.4f us per "
            "port access\n",
            outside_us, noise_us, outside_us / per_frame);
    } else {
        std::printf(
            "host time outside the board: below the noise of this measurement, %.3f us "
            "per frame (%.4f us per port access)\n",
            noise_us, noise_us / per_frame);
    }
    std::printf("simulated time per frame (1 us per access, 0.25 us per delay unit): %.2f us\n",
                sim_us);
    lpt_release_all();
    return per_frame == minimum ? 0 : 1;
}
