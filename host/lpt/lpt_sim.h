// The simulated board behind "sim" ports: one per process, created at the first lookup of a
// sim port with the settings of the environment (lpt_sim.cpp), and closed, its flash array
// written back to KAVLO_SIM_FLASH, when the last sim port is released.
#pragma once
#include "board.h"

// The board of the sim ports, or nullptr while no sim port is open.
sim::Board *lpt_sim_board();
