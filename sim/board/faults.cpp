#include "faults.h"

#include <stdexcept>

namespace sim {
namespace {

// Every fault the simulated board knows, and whether it takes a number.
struct KnownFault {
    const char *name;
    bool takes_number;
};
constexpr KnownFault kKnown[] = {
    {"nopower", false},        // the target has no power
    {"nocable", false},        // the cable is not plugged in
    {"nofreeze", false},       // the target never enters background mode
    {"reset", false},          // the reset line reads back asserted
    {"notready", true},        // memory accesses answer "not ready" for N polls
    {"nobdm", false},          // a cable without the BKPT logic at reset: background mode disabled
    {"drvstart", false},       // the board carries the top-boot chip: a driver finds the wrong ID
    {"erase", false},          // every erase of the flash chip fails (DQ5)
    {"stuck", true},           // this flash byte does not keep what is programmed into it
    {"nodq5", false},          // a program of a 0 into 1 ends without DQ5, the bit still 0
    {"buffer", true},          // the driver's announced buffer length reads N (at the mailbox)
    {"nointegration", false},  // a part without the SIM: bus errors at 0xFFFA00-7F, no watchdog
    // The USB cable's chip (ftdi:sim; no effect on the board itself):
    {"usbfail", true},     // the Nth bulk transfer fails with a USB error
    {"unplug", true},      // the cable is unplugged at the Nth bulk transfer
    {"shortread", false},  // bulk reads bring at most one packet, some only the status bytes
};

const KnownFault *find_known(const std::string &name) {
    for (const KnownFault &k : kKnown)
        if (name == k.name) return &k;
    return nullptr;
}

std::string known_names() {
    std::string names;
    for (const KnownFault &k : kKnown) {
        if (!names.empty()) names += ", ";
        names += k.name;
        if (k.takes_number) names += "=N";
    }
    return names;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<uint32_t> parse_number(const std::string &text) {
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

FaultList::FaultList(const std::string &list) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = trim(list.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;

        size_t eq = item.find('=');
        std::string name = trim(item.substr(0, eq));
        const KnownFault *known = find_known(name);
        if (!known)
            throw std::invalid_argument("KAVLO_SIM_FAULT: unknown fault \"" + name +
                                        "\" (known: " + known_names() + ")");
        std::string value = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
        if (known->takes_number) {
            if (eq == std::string::npos)
                throw std::invalid_argument("KAVLO_SIM_FAULT: \"" + name + "\" needs a value (" +
                                            name + "=N)");
            if (!parse_number(value))
                throw std::invalid_argument("KAVLO_SIM_FAULT: \"" + value + "\" in \"" + item +
                                            "\" is not a number (decimal or 0x hex)");
        } else if (eq != std::string::npos) {
            throw std::invalid_argument("KAVLO_SIM_FAULT: \"" + name + "\" takes no value");
        }
        faults_[name] = value;
    }
}

bool FaultList::has(const std::string &name) const {
    return faults_.count(name) != 0;
}

std::optional<std::string> FaultList::value(const std::string &name) const {
    auto it = faults_.find(name);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<uint32_t> FaultList::number(const std::string &name) const {
    auto v = value(name);
    return v ? parse_number(*v) : std::nullopt;
}

}  // namespace sim
