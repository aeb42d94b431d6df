// The fault list of the simulated board (KAVLO_SIM_FAULT): names with an optional value,
// checked against one table of the faults the board knows.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sim {

class FaultList {
public:
    // Parses "name,name=value,...". Empty items are skipped. Throws std::invalid_argument
    // with a one-line message for an unknown name, a missing or unexpected value, or a value
    // that is not a number (decimal or 0x hex, 32 bits).
    explicit FaultList(const std::string &list = "");

    bool has(const std::string &name) const;
    std::optional<std::string> value(const std::string &name) const;
    std::optional<uint32_t> number(const std::string &name) const;

private:
    std::map<std::string, std::string> faults_;
};

// Decimal or 0x hex, the whole string, 32 bits; nullopt otherwise.
std::optional<uint32_t> parse_number(const std::string &text);

}  // namespace sim
