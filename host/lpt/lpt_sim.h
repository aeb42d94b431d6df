// The simulated board behind "sim" ports: one per process, created at the first lookup of a
// sim port with the settings of the environment (lpt_sim.cpp), and closed, its flash array
// written back to KAVLO_SIM_FLASH, when the last sim port is released.
#pragma once
#include "board.h"

// The board of the sim ports, or nullptr while no sim port is open.
sim::Board *lpt_sim_board();

// For the board's own tests: every port released, then port (1 or 2) opened at once as a sim
// port on a new board made from config, without the environment. Returns that board, or
// nullptr where config makes none (the reason on stderr).
sim::Board *lpt_sim_open(uint16_t port, const sim::BoardConfig &config);
