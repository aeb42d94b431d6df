// Pieces of the emulated PC shared between its files; nothing outside host/pc/ uses them.
#pragma once
#include <cstdint>

// Ends the program (through exit, so every atexit handler runs: the port is closed, the terminal
// restored) when a termination signal has come in. Called on the main thread only, at the points
// where the main code waits and holds no lock of the machine: halt, keyboard test, clock read.
void pc_check_signal();

// Keyboard (pc_keyboard.cpp).
void pc_keyboard_init();
void pc_keyboard_restore();
