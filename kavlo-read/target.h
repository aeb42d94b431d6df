// The target as kavlo-read sees it: started as kavlo starts it, then only read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlo_read {

// Reads are split into pieces that end on multiples of this (one READ.L each).
constexpr uint32_t kPieceSize = 4096;

// The MC68332's system protection register SYPCR (BGND_SYPCR; the module's documented
// behaviour as far as we know it, recalled): bit 7 SWE turns its software watchdog on, bit 6
// SWP and bits 5-4 SWT set its timeout. It runs from every reset (15.6 ms) and is written
// once after a reset.
constexpr uint32_t kSypcr = 0xFFFA21;

// SYPCR as the start found it (where it was read) and as it reads after kavlo-read's write;
// response is that of the first access that failed (0: none did).
struct Watchdog {
    uint32_t response = 0;
    uint8_t before = 0, after = 0;
};

// Turns the target's watchdog off, so that it does not reset the target during a read that
// outlasts its timeout: one write of SYPCR with 0 (watchdog and bus monitor off), then a read;
// with read_before, a read before it too. Right after the start: the watchdog runs from the
// reset, and on a slow target (wait states, the USB cable's round trips) the start takes most
// of its 15.6 ms, so that the read before can be the access that comes too late.
Watchdog disable_watchdog(bool read_before = true);

// SYPCR in words, "0x84 (watchdog on, 15.6 ms)", on a board whose SYPCR read at_reset just
// after a reset. The watchdog counts EXTAL cycles: SWP's reset value is the complement of the
// MODCLK pin, so SWP set at reset means an external clock (taken as the usual 16.78 MHz)
// rather than the 32.768 kHz crystal.
std::string describe_sypcr(uint8_t sypcr, uint8_t at_reset);

// Resets the target twice, stops it in background mode and loads SSP, PC, SFC and DFC from
// its reset vector, as kavlo does, then turns the watchdog off (disable_watchdog, with the read
// before only where sypcr_at_start asks for SYPCR as the start found it; the result goes to
// *watchdog where given). Returns the interface response of the start's last step, 0 when
// the target is ready.
uint32_t start_target(int port, int speed, Watchdog *watchdog = nullptr,
                      bool sypcr_at_start = false);

// A read that ended early: the response that ended it and the address that failed.
struct ReadFailure {
    uint32_t response;
    uint32_t address;
};

// Reads start to end (exclusive) in pieces and hands each piece on, in address order.
using PieceSink = std::function<void(uint32_t address, const uint8_t *data, uint32_t len)>;
std::optional<ReadFailure> read_range(uint32_t start, uint64_t end, const PieceSink &sink);

// Catches the termination signals from now on (see bdm_on_signal_exit): report says whether
// a signal interrupted the work, cleanup removes temporary files when a second one ends the
// process at once.
void catch_signals(bool (*report)(int sig), void (*cleanup)());

// The line status flags of the interface (running, reset, no cable, no power).
uint32_t line_status();

// kavlo's words for a failed response ("BCM-Status: $0008 Power failed").
std::string response_words(uint32_t response);

// One line naming a failed response in kavlo's words ("BCM-Status: $0008 Power failed"),
// with what the user can do about it.
std::string describe_start_failure(uint32_t response, int port);
std::string describe_read_failure(const ReadFailure &failure);

// The USB debug cables that KAVLO_LPT1=ftdi would take, a line each; nullopt when USB cannot
// be enumerated (error says why).
std::optional<std::vector<std::string>> list_cables(std::string &error);

// The line status flags in words: cable, power, running or stopped, reset.
std::string describe_lines(uint32_t flags);

}  // namespace kavlo_read
