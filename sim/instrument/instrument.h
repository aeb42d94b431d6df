// The instrument's resident loader as miret-sim plays it: a state machine that takes request
// lines and gives reply lines, stage by stage, with the faults chosen on the command line.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class Stage { probe, access, start, rate, before_erase, erase, tokens, end, done };

// The faults of the instrument (not those of the board, sim::FaultList).
struct InstrumentFaults {
    std::set<Stage> refuse;            // access, start, rate, before_erase, erase
    std::set<long> reject_tokens;      // 1-based numbers of tokens to reject
    std::optional<Stage> silent_from;  // no reply at all from this stage on
    long silent_token = 0;             // with silent_from == tokens: from this token on
    long ignore_probes = 0;            // the first N probes get no answer
};

// Parses a fault list such as "erase,token:3,silent:start". Returns false on an unknown item.
bool parse_faults(const std::string& list, InstrumentFaults& faults, std::string& bad);

class Instrument {
public:
    Instrument(std::string access, InstrumentFaults faults)
        : access_(std::move(access)), faults_(std::move(faults)) {}

    // One request line (without its line end) that arrived at line speed `bps`; returns the
    // reply bytes to send, line end included (empty: no answer). Tokens accepted are added to
    // `tokens()`.
    std::string request(const std::string& line, unsigned bps);

    // The speed the line must run at for the next request.
    unsigned expected_bps() const { return bps_; }
    bool finished() const { return stage_ == Stage::done; }
    const std::vector<std::string>& tokens() const { return tokens_; }
    // Tokens accepted since the last call (for writing them out as they come).
    std::vector<std::string> take_new_tokens() { return std::exchange(new_tokens_, {}); }

private:
    bool silent(Stage stage) const;
    std::string answer(const std::string& line);

    std::string access_;
    InstrumentFaults faults_;
    Stage stage_ = Stage::probe;
    unsigned bps_ = 9600;
    unsigned next_bps_ = 9600;
    long token_number_ = 0;
    long probes_ = 0;
    std::vector<std::string> tokens_;
    std::vector<std::string> new_tokens_;
};

}  // namespace sim
