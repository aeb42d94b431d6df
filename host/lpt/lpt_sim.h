// The simulated board behind "sim" ports, with the parallel cable in front of its connector:
// one per process, created at the first lookup of a sim port with the settings of the
// environment (lpt_sim.cpp), and closed, its flash array written back to KAVLO_SIM_FLASH, when
// the last sim port is released. "ftdi:sim" puts the USB cable's model in front of the same
// board's connector.
#pragma once
#include "board.h"
#include "board_probe.h"
#include "parallel_cable.h"

#include <string>

namespace host {

// A simulated board with the parallel cable in front of its connector, as the sim ports drive
// them, and a probe beside the board. The cable asserts BKPT during reset unless the board's
// faults have "nobdm".
struct SimTarget {
    using Cable = sim::ParallelCable<sim::BoardConnector>;

    // Throws as sim::Board's constructors do.
    explicit SimTarget(const sim::BoardConfig &config);
    explicit SimTarget(const std::string &faults = "");
    SimTarget(const SimTarget &) = delete;
    SimTarget &operator=(const SimTarget &) = delete;

    sim::Board board;
    sim::BoardProbe probe{board};
    Cable cable;

    // The cable's access counts, with the frames the board received on any cable since the
    // last reset_counts.
    const sim::PortCounts &counts();
    void reset_counts();

private:
    uint64_t frames_before_ = 0;
};

}  // namespace host

// The board of the sim ports, or nullptr while no sim port is open.
sim::Board *lpt_sim_board();
// The same with its parallel cable.
host::SimTarget *lpt_sim_target();

// For the board's own tests: every port released, then port (1 or 2) opened at once as a sim
// port on a new board made from config, without the environment. Returns that board with its
// cable, or nullptr where config makes none (the reason on stderr).
host::SimTarget *lpt_sim_open(uint16_t port, const sim::BoardConfig &config);
