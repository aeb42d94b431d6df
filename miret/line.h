// Line exchange: request lines out, reply lines in, with spinner, keyboard abort, trace and dump.
#pragma once
#include <cstdint>

constexpr uint8_t LINE_OK = 0x00;
constexpr uint8_t LINE_TIMEOUT = 0xFD;  // no end of line within the time limit
constexpr uint8_t LINE_KEY = 0xFE;      // broken off: a key is waiting

constexpr int REPLY_SIZE = 512;

extern char reply[REPLY_SIZE];
extern int16_t send_lf;
extern uint16_t spin_index;
extern int16_t debug_mode;

// Limit for each following LINE_Receive, in milliseconds from its start; 0 = no limit.
void LINE_SetTimeout(int32_t ms);

void LINE_Send(const char* text);
// LINE_Send of a secret: its trace shows one '*' per character.
void LINE_SendSecret(const char* text);
uint8_t LINE_Receive(char* buffer, int16_t spinner, int16_t kbd_abort);
uint8_t LINE_Exchange(const char* text);
void LINE_Dump(const char* text);

// printf to standard output, flushed at once.
void LINE_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The last text printed left its line open (it did not end with a line break).
bool LINE_LineOpen();
