// The flash driver as the simulated board plays it, and the board's flash image file.
#pragma once

namespace sim {
class Board;

// Gives the board its flash driver (it runs when the target is resumed at the start of a
// valid driver image in internal RAM) and loads the flash from KAVLO_SIM_FLASH when that is
// set. Called once by the sim port backend when it opens the board.
void attach_flash_driver(Board &board);

// Writes the flash back to KAVLO_SIM_FLASH. Called by the sim port backend when it closes
// the board at the end of the run (also on Ctrl-C, from the signal handler). Returns false
// when the file could not be written (its line is on stderr).
bool detach_flash_driver(Board &board);
}  // namespace sim
