// The simulated board behind "sim" ports: one per process, created at the first lookup of a
// sim port from KAVLO_SIM_FAULT, given its flash driver, and detached from it when the last
// sim port is released.
#pragma once
#include "board.h"

// The board of the sim ports, or nullptr while no sim port is open.
sim::Board *lpt_sim_board();
