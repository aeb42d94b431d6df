// The test channel of a simulated board, kept outside the device: what the tests, the
// benchmarks, the fuzz targets and the sim backend see of a board and set on it beyond what
// the board itself is (board.h). A real board has none of this: the record of the background
// commands the target took and of every line change, the counts of the core's instructions,
// of the watchdog's resets and of the frames received, the simulated clock, the fault list
// the board was made with, and the knobs that make the target slower to answer or let a test
// step in at a GO. A probe is made beside a board (BoardProbe probe{board};) and reaches the
// same state as every copy of that board; it keeps that state alive as they do. It uses the
// board's inside (board_state.h) and nothing else.
#pragma once
#include "bdm_event.h"
#include "board.h"
#include "connector.h"
#include "faults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

class BoardProbe {
public:
    explicit BoardProbe(Board &board);

    // The background commands the target took, oldest first.
    const std::vector<BdmEvent> &log() const;
    void clear_log();

    // Tracing of every line change, with its time (off by default): the lines the cable
    // drives as it changes them, the target's as the board sees them change.
    void set_line_trace(bool on);
    const std::vector<LineChange> &line_trace() const;
    void clear_line_trace();

    // Instructions the core has executed, and the resets the watchdog caused.
    uint64_t instructions() const;
    uint64_t watchdog_resets() const;
    // The complete 17-bit frames the target has received, on any cable.
    uint64_t frames() const;

    // Simulated time, as the cables have charged it.
    uint64_t now_us() const;
    uint64_t now_ns() const;

    // The fault list the board was made with (KAVLO_SIM_FAULT).
    const FaultList &faults() const;

    // How many status polls a memory access stays "not ready" (default 0, or notready=N).
    void set_not_ready_polls(uint32_t polls);
    // The same for register reads and writes (default 0). A register write that is still
    // "not ready" swallows the frames that follow, as on the chip: for tests of RDREG only.
    void set_register_not_ready_polls(uint32_t polls);

    // Called when a GO has been received, before the core runs, with the registers as the
    // host left them. It may look at and change target memory as the background commands
    // could.
    void set_go_observer(std::function<void(Board &)> observer);

private:
    std::shared_ptr<Board::State> s_;
};

}  // namespace sim
