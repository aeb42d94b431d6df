// The target as kavlo-read sees it: started as kavlo starts it, then only read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavlo_read {

// Reads are split into pieces that end on multiples of this (one READ.L each).
constexpr uint32_t kPieceSize = 4096;

// Resets the target twice, stops it in background mode and loads SSP, PC, SFC and DFC from
// its reset vector, as kavlo does. Returns the interface response of the last step, 0 when
// the target is ready.
uint32_t start_target(int port, int speed);

// A read that ended early: the response that ended it and the address that failed.
struct ReadFailure {
    uint32_t response;
    uint32_t address;
};

// Reads start to end (exclusive) in pieces and hands each piece on, in address order.
using PieceSink = std::function<void(uint32_t address, const uint8_t *data, uint32_t len)>;
std::optional<ReadFailure> read_range(uint32_t start, uint64_t end, const PieceSink &sink);

// The line status flags of the interface (running, reset, no cable, no power).
uint32_t line_status();

// kavlo's words for a failed response ("BCM-Status: $0008 Power failed").
std::string response_words(uint32_t response);

// One line naming a failed response in kavlo's words ("BCM-Status: $0008 Power failed"),
// with what the user can do about it.
std::string describe_start_failure(uint32_t response, int port);
std::string describe_read_failure(const ReadFailure &failure);

// The line status flags in words: cable, power, running or stopped, reset.
std::string describe_lines(uint32_t flags);

}  // namespace kavlo_read
