// KAVLO_LPTn=ftdi[:QUALIFIERS]: the qualifiers, comma-separated after the colon.
//   sim               the MPSSE model in front of the simulated board
//   serial=TEXT       the serial number string
//   desc=TEXT         the product string
//   vidpid=VVVV:PPPP  hexadecimal vendor and product ID (default: the known chips)
//   loc=B-P[.P...]    USB bus and port path, stable across re-plugging
//   if=A|B            the chip's interface (FT2232H: A)
//   khz=N             DSCLK rate in kHz, 1 to 6000 (default 1000)
#include "ftdi_device.h"

#include <cstdlib>

namespace host::ftdi {

namespace {

// Empty text is refused first because strtoul would turn it into 0 without complaint; four
// hexadecimal digits reach at most FFFF, so they fit the 16-bit result.
std::optional<uint16_t> hex16(const std::string &text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Checks the form only, not whether such a port exists. 1-2.3 passes; 1.2-3 fails because a dot
// may only follow the dash, and 1-2-3 because only the first dash counts.
bool valid_location(const std::string &loc) {
    // BUS-PORT, then .PORT for each hub level
    size_t dash = loc.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == loc.size()) return false;
    bool digit_before = false;
    for (size_t i = 0; i < loc.size(); i++) {
        char c = loc[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if ((c == '.' && i > dash) || (c == '-' && i == dash)) {
            // Each separator needs a digit since the previous one, so 1-2..3 stops at its second
            // dot.
            if (!digit_before) return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    // False after a trailing separator, as in 1-2. with nothing behind the dot.
    return digit_before;
}

}  // namespace

// Stops at the first bad qualifier with error set; on success error is left untouched. A repeated
// key overwrites the earlier value.
std::optional<Selection> parse_selection(const std::string &setting, std::string &error) {
    Selection sel;
    if (setting == "ftdi") return sel;
    if (setting.rfind("ftdi:", 0) != 0) {
        error = "\"" + setting + "\" is not an ftdi setting";
        return std::nullopt;
    }
    std::string rest = setting.substr(5);
    size_t pos = 0;
    // The <= lets an empty item through once, so "ftdi:" and a trailing comma as in "ftdi:sim,"
    // are refused below instead of ignored.
    while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string item =
            rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // After the last item pos goes one past the size, which ends the loop.
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        // Only the first = splits, so serial=A=B gives the value A=B.
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        auto bad = [&](const char *what) {
            error = "ftdi qualifier \"" + item + "\": " + what;
            return std::nullopt;
        };
        // Compares the whole item: sim=1 does not match here and ends in the last else.
        if (item == "sim") {
            sel.sim = true;
        } else if (eq == std::string::npos || value.empty()) {
            return bad("expected sim, serial=, desc=, vidpid=, loc=, if= or khz= with a value");
        } else if (key == "serial") {
            sel.serial = value;
        } else if (key == "desc") {
            sel.desc = value;
        } else if (key == "vidpid") {
            size_t colon = value.find(':');
            auto vid = hex16(value.substr(0, colon));
            // Without a colon, colon + 1 would wrap to 0 and the whole value would be taken as the
            // product ID too.
            auto pid = colon == std::string::npos ? std::nullopt : hex16(value.substr(colon + 1));
            if (!vid || !pid) return bad("expected VVVV:PPPP in hexadecimal");
            sel.chip = VidPid{*vid, *pid};
        } else if (key == "loc") {
            if (!valid_location(value)) return bad("expected BUS-PORT[.PORT...], e.g. 1-2.3");
            sel.loc = value;
        } else if (key == "if") {
            if (value == "A" || value == "a")
                sel.interface = 0;
            else if (value == "B" || value == "b")
                sel.interface = 1;
            else
                return bad("expected A or B");
        } else if (key == "khz") {
            char *end = nullptr;
            unsigned long khz = std::strtoul(value.c_str(), &end, 10);
            // strtoul accepts a minus sign and negates into the unsigned range, hence the separate
            // test.
            if (*end != '\0' || value[0] == '-' || khz < 1 || khz > 6000)
                return bad("expected a DSCLK rate of 1 to 6000 kHz");
            sel.khz = static_cast<uint32_t>(khz);
        } else {
            return bad("expected sim, serial=, desc=, vidpid=, loc=, if= or khz=");
        }
    }
    return sel;
}

// The serial number follows the cable to another port; the location is the fallback for a cable
// that reports none.
std::string qualifier_of(const Found &found) {
    if (!found.serial.empty()) return "ftdi:serial=" + found.serial;
    return "ftdi:loc=" + found.location;
}

}  // namespace host::ftdi
