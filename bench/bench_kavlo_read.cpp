// Reading the 512 KiB flash of the simulated board as kavlo-read does (one READ.L per 4 KiB,
// then DUMP.L pipelined: each sent in the frame that brings the last long word's low word),
// beside kavlo's verify path (READ.B, then one DUMP.B per byte). Prints frames and port
// accesses per byte and the board's time, which is what a real port at about 1 us per
// register access would take. Exit status 1 when kavlo-read's read takes more than 0.51
// frames per byte or reads a byte wrong.
//
// usage: bench_kavlo_read
#include "bgndcom.h"
#include "board.h"
#include "lpt.h"
#include "lpt_sim.h"
#include "target.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kBytes = 512 * 1024;
constexpr double kMaxFramesPerByte = 0.51;

struct Figures {
    uint64_t frames, accesses;
    double board_s, host_s;
};

uint64_t accesses(const sim::PortCounts &c) {
    return c.status_reads + c.control_reads + c.control_writes + c.data_writes;
}

template <typename Read>
Figures measure(sim::Board &board, Read read) {
    board.reset_counts();
    uint64_t board_start = board.now_us();
    auto host_start = std::chrono::steady_clock::now();
    read();
    std::chrono::duration<double> host = std::chrono::steady_clock::now() - host_start;
    const sim::PortCounts &c = board.counts();
    return {c.frames, accesses(c), (board.now_us() - board_start) / 1e6, host.count()};
}

void print(const char *title, const Figures &f) {
    std::printf("%s\n", title);
    std::printf("  frames: %llu, frames per byte: %.4f\n",
                static_cast<unsigned long long>(f.frames), double(f.frames) / kBytes);
    std::printf("  port accesses: %llu, %.2f per byte\n",
                static_cast<unsigned long long>(f.accesses), double(f.accesses) / kBytes);
    std::printf("  board time: %.1f s for 512 KiB (1 us per access, 0.25 us per delay unit)\n",
                f.board_s);
    std::printf("  host time: %.3f s\n", f.host_s);
}

}  // namespace

int main() {
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    unsetenv("KAVLO_SIM_FLASH");
    lpt_base(1);
    sim::Board *board = lpt_sim_board();
    if (!board) {
        std::fprintf(stderr, "bench_kavlo_read: no simulated board\n");
        return 1;
    }
    for (uint32_t i = 0; i < kBytes; i++)
        board->flash()[i] = static_cast<uint8_t>(i * 29 + (i >> 11));
    if (kavlo_read::start_target(1, 0) != 0) {
        std::fprintf(stderr, "bench_kavlo_read: the simulated target did not start\n");
        return 1;
    }
    // As kavlo-read does: the read outlasts the watchdog's 8 s.
    if (kavlo_read::disable_watchdog().response != 0) {
        std::fprintf(stderr, "bench_kavlo_read: the watchdog could not be turned off\n");
        return 1;
    }

    uint64_t wrong = 0;
    bool failed = false;
    Figures fast = measure(*board, [&] {
        auto failure =
            kavlo_read::read_range(0, kBytes, [&](uint32_t adr, const uint8_t *d, uint32_t len) {
                for (uint32_t k = 0; k < len; k++) wrong += d[k] != board->flash()[adr + k];
            });
        failed = failure.has_value();
    });
    Figures verify = measure(*board, [&] {
        uint8_t byte = 0;
        failed |= BCM_ReadByte(0, &byte) != 0;
        for (uint32_t i = 1; i < kBytes && !failed; i++) failed |= BCM_DumpByte(&byte) != 0;
    });

    print("kavlo-read (READ.L, then pipelined DUMP.L):", fast);
    print("kavlo's verify path (READ.B, then DUMP.B per byte):", verify);
    double per_byte = double(fast.frames) / kBytes;
    std::printf("frames per byte: %.4f (at most %.2f: %s), %.1f times fewer than the verify path\n",
                per_byte, kMaxFramesPerByte, per_byte <= kMaxFramesPerByte ? "met" : "MISSED",
                double(verify.frames) / fast.frames);
    if (failed || wrong) {
        std::printf("read failed or wrong bytes: %llu\n", static_cast<unsigned long long>(wrong));
        return 1;
    }
    return per_byte <= kMaxFramesPerByte ? 0 : 1;
}
