// Reading the 512 KiB flash of the simulated board as kavlo-read does (one READ.L per 4 KiB,
// then DUMP.L pipelined: each sent in the frame that brings the last long word's low word),
// beside kavlo's verify path (READ.B, then one DUMP.B per byte). Prints frames and port
// accesses per byte and the board's time, which is what a real port at about 1 us per
// register access would take. Then kavlo-read's read on the USB cable (ftdi:sim, the MPSSE
// model) at 1000 kHz with USB round trips of 125 us and 1 ms (KAVLO_SIM_USB_ROUND_TRIP_US),
// and at 2000 kHz with 125 us: frames, round trips, bytes each way, the modelled time and its
// ratio to the wire time of the frames (16 clock periods and 4 GPIO commands of 1 us each).
// Exit status 1 when kavlo-read's read takes more than 0.51 frames per byte or reads a byte
// wrong, or when at 1000 kHz the USB read takes more than 6.5 s or fewer than 200 frames per
// round trip (not with --counts, which ctest gives: its check is of the
// counts; the times are the benchmark's).
//
// usage: bench_kavlo_read [--counts]
#include "bgndcom.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_link.h"
#include "lpt_sim.h"
#include "target.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
Figures measure(host::SimTarget &target, Read read) {
    sim::BoardProbe &probe = target.probe;
    target.reset_counts();
    uint64_t board_start = probe.now_us();
    auto host_start = std::chrono::steady_clock::now();
    read();
    std::chrono::duration<double> host = std::chrono::steady_clock::now() - host_start;
    const sim::PortCounts &c = target.counts();
    return {c.frames, accesses(c), (probe.now_us() - board_start) / 1e6, host.count()};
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

// The frame recipe's time on the wire: 16 clocked bits and 4 GPIO commands (the 17th edge).
double frame_wire_us(uint32_t khz) {
    return 16 * 1000.0 / khz + 4;
}

struct Usb {
    uint64_t frames = 0, round_trips = 0, bytes_out = 0, bytes_in = 0;
    double modelled_s = 0, wire_s = 0;
    bool ok = false;
};

// kavlo-read's read of the flash through ftdi:sim at khz, with USB round trips of
// round_trip_us.
Usb usb_read(uint32_t khz, uint32_t round_trip_us) {
    Usb u;
    lpt_release_all();
    setenv("KAVLO_LPT1", ("ftdi:sim,khz=" + std::to_string(khz)).c_str(), 1);
    setenv("KAVLO_SIM_USB_ROUND_TRIP_US", std::to_string(round_trip_us).c_str(), 1);
    if (lpt_base(1) == 0) return u;
    host::SimTarget *target = lpt_sim_target();
    sim::Board *board = &target->board;
    sim::BoardProbe &probe = target->probe;
    for (uint32_t i = 0; i < kBytes; i++)
        board->flash()[i] = static_cast<uint8_t>(i * 29 + (i >> 11));
    if (kavlo_read::start_target(1, 0) != 0) return u;
    target->reset_counts();
    LptLinkCounts before = lpt_link_counts(1);
    uint64_t start = probe.now_us();
    uint64_t wrong = 0;
    auto failure =
        kavlo_read::read_range(0, kBytes, [&](uint32_t adr, const uint8_t *d, uint32_t len) {
            for (uint32_t k = 0; k < len; k++) wrong += d[k] != board->flash()[adr + k];
        });
    LptLinkCounts after = lpt_link_counts(1);
    u.frames = target->counts().frames;
    u.round_trips = after.round_trips - before.round_trips;
    u.bytes_out = after.bytes_out - before.bytes_out;
    u.bytes_in = after.bytes_in - before.bytes_in;
    u.modelled_s = (probe.now_us() - start) / 1e6;
    u.wire_s = u.frames * frame_wire_us(khz) / 1e6;
    u.ok = !failure && wrong == 0;
    lpt_release_all();
    return u;
}

}  // namespace

int main(int argc, char **argv) {
    bool counts_only = argc == 2 && std::string(argv[1]) == "--counts";
    setenv("KAVLO_LPT1", "sim", 1);
    unsetenv("KAVLO_SIM_FAULT");
    unsetenv("KAVLO_SIM_FLASH");
    lpt_base(1);
    host::SimTarget *target = lpt_sim_target();
    if (!target) {
        std::fprintf(stderr, "bench_kavlo_read: no simulated board\n");
        return 1;
    }
    sim::Board *board = &target->board;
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
    Figures fast = measure(*target, [&] {
        auto failure =
            kavlo_read::read_range(0, kBytes, [&](uint32_t adr, const uint8_t *d, uint32_t len) {
                for (uint32_t k = 0; k < len; k++) wrong += d[k] != board->flash()[adr + k];
            });
        failed = failure.has_value();
    });
    Figures verify = measure(*target, [&] {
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
    bool met = per_byte <= kMaxFramesPerByte;
    const uint32_t runs[][2] = {{1000, 125}, {1000, 1000}, {2000, 125}};  // kHz, round trip
    for (const auto &run : runs) {
        uint32_t khz = run[0], round_trip_us = run[1];
        Usb u = usb_read(khz, round_trip_us);
        if (!u.ok) {
            std::printf("usb %u kHz, %u us round trips, read 512 KiB: FAILED\n", khz,
                        round_trip_us);
            return 1;
        }
        double ratio = u.modelled_s / u.wire_s;
        double per_trip = u.round_trips ? double(u.frames) / double(u.round_trips) : 0;
        std::printf(
            "usb %u kHz, %u us round trips, read 512 KiB: %.1f s modelled, wire ratio %.2f, "
            "%.0f frames per round trip\n",
            khz, round_trip_us, u.modelled_s, ratio, per_trip);
        std::printf("  frames %llu, round trips %llu, bytes out %llu, bytes in %llu\n",
                    static_cast<unsigned long long>(u.frames),
                    static_cast<unsigned long long>(u.round_trips),
                    static_cast<unsigned long long>(u.bytes_out),
                    static_cast<unsigned long long>(u.bytes_in));
        if (khz == 1000) {
            bool goals = u.modelled_s <= 6.5 && per_trip >= 200;
            std::printf(
                "  goals at 1000 kHz (at most 6.5 s, at least 200 frames per round trip): %s\n",
                goals ? "met" : "MISSED");
            met = met && (goals || counts_only);
        }
    }
    unsetenv("KAVLO_SIM_USB_ROUND_TRIP_US");
    return met ? 0 : 1;
}
