// The board's own share of a benchmark: recorded port accesses replayed on a second board,
// with no driver in between.
#pragma once
#include "lpt_sim.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Seconds the board alone needs for the accesses of frame, replayed rounds times.
inline double replay_seconds(const std::vector<sim::PortAccess> &frame, uint64_t rounds) {
    host::SimTarget target;
    target.cable.write_control(0x09);  // into background mode, BKPT held as after a stop
    using Kind = sim::PortAccess::Kind;
    volatile uint8_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < rounds; ++n)
        for (const sim::PortAccess &a : frame) {
            switch (a.kind) {
                case Kind::StatusRead:
                    sink = sink + target.cable.read_status();
                    break;
                case Kind::ControlRead:
                    sink = sink + target.cable.read_control();
                    break;
                case Kind::ControlWrite:
                    target.cable.write_control(uint8_t(a.value));
                    break;
                case Kind::DataWrite:
                    target.cable.write_data(uint8_t(a.value));
                    break;
                case Kind::Wait:
                    target.cable.wait(a.value);
                    break;
            }
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
