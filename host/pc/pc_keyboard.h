// The keyboard of the emulated PC: a terminal on standard input in key mode (no echo, no
// Enter), its settings back at exit and on Ctrl-Z. A part of its own: it knows nothing of the
// machine; the machine (pc_machine.cpp) puts pc.h's pc_kbhit and pc_getch on it and acts on
// the termination signals around it.
#pragma once

// Key mode on, when standard input is a terminal in the foreground (once, at the machine's
// start); the terminal's own settings back.
void pc_keyboard_init();
void pc_keyboard_restore();
// Whether a key is waiting (read ahead and kept); the key, once hit said so (-1 without one).
bool pc_keyboard_hit();
int pc_keyboard_get();
