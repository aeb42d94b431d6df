// Bounded waits for the flash driver (inside bgndprg).
#pragma once
#include <cstdint>

// Longest waits for the target to stop again, in microseconds on the port's clock
// (bdm_clock_us).
constexpr uint64_t BGND_WAIT_ERASE_US = 600ull * 1000 * 1000;  // erase: 10 minutes
constexpr uint64_t BGND_WAIT_CMD_US = 30ull * 1000 * 1000;     // every other command: 30 s

// Polls the status lines until the target stops. busy: advance the busy indicator on every
// poll that finds it running. polls (may be null) receives the number of those polls,
// saturated at 32767. Returns 0 when the target stopped, 2 when limit_us ran out first.
int16_t bgnd_wait_stopped(uint64_t limit_us, int16_t busy, int16_t *polls);
