// Replies of the resident loader. The connection check and the loader start run with CR LF line
// ends and 7E1 at 9600; after the start every line ends with CR alone. Loader replies have the
// form "%R1P,0,<rc>" with rc 0 for success, so that position 7 holds the return code.
#include "instrument.h"

#include <sstream>
#include <utility>

namespace sim {

namespace {

const char* const ACCEPT = "%R1P,0,0\r";
const char* const REFUSE = "%R1P,0,5\r";
const char* const BAD_TOKEN = "%R1P,0,7\r";
// Answers a request that does not fit the current loader stage; the stage stays as it was, so the
// right request can still follow.
const char* const UNKNOWN = "%R1P,0,9\r";

// What a line at the wrong speed makes of a request: framing errors, bytes with the high bit
// set, and no line end.
const char* const GARBAGE = "\xF0\x80\xFE\x9C\xE0";

// Tokens and done have no entry, so "silent:tokens" is an unknown item. On a miss the stage
// argument is left unset, and callers may read it only after a true result.
bool stage_name(const std::string& name, Stage& stage) {
    static const std::pair<const char*, Stage> names[] = {
        {"probe", Stage::probe},
        {"access", Stage::access},
        {"start", Stage::start},
        {"rate", Stage::rate},
        {"before-erase", Stage::before_erase},
        {"erase", Stage::erase},
        {"end", Stage::end},
    };
    for (auto& [n, s] : names)
        if (name == n) {
            stage = s;
            return true;
        }
    return false;
}

}  // namespace

bool parse_faults(const std::string& list, InstrumentFaults& faults, std::string& bad) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        Stage stage;
        if (item.rfind("token:", 0) == 0) {
            faults.reject_tokens.insert(std::atol(item.c_str() + 6));
        } else if (item.rfind("ignore-probes:", 0) == 0) {
            faults.ignore_probes = std::atol(item.c_str() + 14);
        } else if (item == "silent") {
            faults.silent_from = Stage::probe;
        } else if (item.rfind("silent:token:", 0) == 0) {
            faults.silent_from = Stage::tokens;
            faults.silent_token = std::atol(item.c_str() + 13);
        } else if (item.rfind("silent:", 0) == 0 && stage_name(item.substr(7), stage)) {
            // Silence is a single setting, so the last silent item in the list wins.
            faults.silent_from = stage;
        } else if (stage_name(item, stage) && stage != Stage::probe && stage != Stage::end) {
            faults.refuse.insert(stage);
        } else {
            bad = item;
            return false;
        }
    }
    return true;
}

// Relies on the order of the Stage enumerators: silence covers the chosen stage and all later
// ones. Only the tokens stage is split by number: with "silent:token:3", tokens 1 and 2 are
// answered and token 3 is not.
bool Instrument::silent(Stage stage) const {
    if (!faults_.silent_from) return false;
    if (*faults_.silent_from == Stage::tokens && stage == Stage::tokens)
        return token_number_ >= faults_.silent_token;
    return stage >= *faults_.silent_from;
}

std::string Instrument::request(const std::string& line, unsigned bps) {
    // A request at the wrong speed never reaches answer(), so it changes no stage and counts no
    // probe or token.
    if (bps != bps_) return GARBAGE;
    std::string reply = answer(line);
    // A new rate applies from the next request on: "%R1Q,101:27" itself must still arrive at 9600,
    // and the request after it at 19200.
    bps_ = next_bps_;
    return reply;
}

std::string Instrument::answer(const std::string& line) {
    // A probe is welcome at any time before the loader runs: miret's connection check repeats
    // it after every failed attempt.
    if (line == "c" &&
        (stage_ == Stage::probe || stage_ == Stage::access || stage_ == Stage::start)) {
        stage_ = Stage::probe;
        // The stage is already back at probe here, so an unanswered probe also cancels an earlier
        // access. With ignore_probes = 2 the counter reads 0 and 1 for the two ignored probes, and
        // the third is answered.
        if (silent(Stage::probe) || probes_++ < faults_.ignore_probes) return {};
        stage_ = Stage::access;
        return "?\r\n";
    }
    switch (stage_) {
        case Stage::probe:
            return silent(Stage::probe) ? std::string() : "!\r\n";
        case Stage::access:
            if (silent(Stage::access)) return {};
            if (line != access_ || faults_.refuse.count(Stage::access)) {
                // A refused access code drops back to probe, so the host must send "c" again
                // before the next attempt.
                stage_ = Stage::probe;
                return "!\r\n";
            }
            stage_ = Stage::start;
            return "?\r\n";
        case Stage::start:
            if (line != "RLF") return "!\r\n";
            if (silent(Stage::start)) return {};
            if (faults_.refuse.count(Stage::start)) return "RX\r";
            stage_ = Stage::rate;
            return "RN\r";
        case Stage::rate:
            if (line == "%R1Q,101:27" || line == "%R1Q,101:13") {
                if (silent(Stage::rate)) return {};
                if (faults_.refuse.count(Stage::rate)) return REFUSE;
                next_bps_ = line == "%R1Q,101:27" ? 19200 : 38400;
                stage_ = Stage::before_erase;
                return ACCEPT;
            }
            // Setting the rate is optional: "%R1Q,90" is also taken here, and the line then stays
            // at its current speed.
            [[fallthrough]];
        case Stage::before_erase:
            if (line != "%R1Q,90") return UNKNOWN;
            if (silent(Stage::before_erase)) return {};
            if (faults_.refuse.count(Stage::before_erase)) return REFUSE;
            stage_ = Stage::erase;
            return ACCEPT;
        case Stage::erase:
            if (line != "%R1Q,92") return UNKNOWN;
            if (silent(Stage::erase)) return {};
            if (faults_.refuse.count(Stage::erase)) return REFUSE;
            stage_ = Stage::tokens;
            return ACCEPT;
        case Stage::tokens:
            if (line.rfind("%R1Q,93:0", 0) == 0) {
                // Counted before the fault checks, so numbers start at 1 and rejected or
                // unanswered tokens use one up. With "token:2", a repeat of the rejected token is
                // number 3 and is accepted.
                ++token_number_;
                if (silent(Stage::tokens)) return {};
                if (faults_.reject_tokens.count(token_number_)) return BAD_TOKEN;
                // Drops the nine characters of "%R1Q,93:0". The token goes into both lists because
                // take_new_tokens() empties new_tokens_, while tokens_ keeps the full record.
                tokens_.push_back(line.substr(9));
                new_tokens_.push_back(line.substr(9));
                return ACCEPT;
            }
            if (line != "%R1Q,91") return UNKNOWN;
            // Unlike the earlier stages, the two closing requests advance the stage even when
            // silent, so finished() can become true although the host got no reply.
            stage_ = Stage::end;
            return silent(Stage::end) ? std::string() : ACCEPT;
        case Stage::end:
            if (line != "%R1Q,2") return UNKNOWN;
            stage_ = Stage::done;
            return silent(Stage::end) ? std::string() : ACCEPT;
        case Stage::done:
            return {};
    }
    return {};
}

}  // namespace sim
