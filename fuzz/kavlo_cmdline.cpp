// kavlo's command line: the input is the words behind the program's name, separated by zero
// bytes, read by ParameterCheck.
//
// Properties: the result is 0 or 1; every setting is defined whatever the result, and every
// name stays terminated inside its 40 bytes; a result of 0 means that every word was a valid
// option and the settings are what the words say: the last /D and /P and /S count, /A and /V
// set their flags, the /F names are listed in order and the list ends with an empty slot.
#include "kavlo_cmdline.h"

#include "fuzz_support.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A signed decimal number as an option value: white space, one sign, digits; none give 0.
// Values beyond 16 bits are held at the nearest end of the range.
long number(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && std::strchr(" \t\n\v\f\r", s[i]) && s[i] != '\0') i++;
    long sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        value = std::min(value * 10 + (s[i] - '0'), 100000L);
    value *= sign;
    return std::max(std::min(value, static_cast<long>(INT16_MAX)), static_cast<long>(INT16_MIN));
}

bool terminated(const char *name) {
    return std::memchr(name, '\0', KAVLO_NAME_SIZE) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words = words_of("kavlo", data, size);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int16_t port = 0x5A5A, delay = 0x5A5A, append = 0x5A5A, verify = 0x5A5A;
    char driver[KAVLO_NAME_SIZE];
    char files[KAVLO_FILE_SLOTS][KAVLO_NAME_SIZE];
    std::memset(driver, 'x', sizeof driver);
    std::memset(files, 'x', sizeof files);

    const int16_t rc = ParameterCheck(static_cast<int>(words.size()), argv.data(), &port, &delay,
                                      &append, &verify, driver, files);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(append == 0 || append == 1);
    FUZZ_CHECK(verify == 0 || verify == 1);
    FUZZ_CHECK(terminated(driver));
    FUZZ_CHECK(terminated(files[0]));
    if (rc != 0) return 0;

    // Accepted: the settings as the words give them.
    long want_port = 1, want_delay = 0;
    int16_t want_append = 0, want_verify = 0;
    std::string want_driver;
    std::vector<std::string> want_files;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string &w = words[i];
        FUZZ_CHECK(w.size() >= 2 && w[0] == '/');
        const std::string value = w.substr(2);
        switch (w[1]) {
            case 'A':
            case 'a':
                want_append = 1;
                break;
            case 'V':
            case 'v':
                want_verify = 1;
                break;
            case 'P':
            case 'p':
                want_port = number(value);
                break;
            case 'S':
            case 's':
                want_delay = number(value);
                break;
            case 'D':
            case 'd':
                want_driver = value;
                break;
            case 'F':
            case 'f':
                want_files.push_back(value);
                break;
            default:
                FUZZ_CHECK(!"an unknown option letter was accepted");
        }
    }
    FUZZ_CHECK(port == want_port && delay == want_delay);
    FUZZ_CHECK(append == want_append && verify == want_verify);
    FUZZ_CHECK(!want_driver.empty());
    // Names are kept as typed, or in upper case: the letters a to z may differ in case only.
    auto same_name = [](const char *got, const std::string &want) {
        if (std::strlen(got) != want.size()) return false;
        for (size_t i = 0; i < want.size(); i++) {
            char g = got[i], w = want[i];
            if (g != w && !(w >= 'a' && w <= 'z' && g == w - 'a' + 'A')) return false;
        }
        return true;
    };
    FUZZ_CHECK(same_name(driver, want_driver));
    FUZZ_CHECK(want_files.size() < KAVLO_FILE_SLOTS);
    for (size_t i = 0; i < want_files.size(); i++) {
        FUZZ_CHECK(terminated(files[i]));
        // An empty name ends the list; the names behind it are never looked at.
        if (want_files[i].empty()) {
            FUZZ_CHECK(files[i][0] == '\0');
            return 0;
        }
        FUZZ_CHECK(same_name(files[i], want_files[i]));
    }
    FUZZ_CHECK(terminated(files[want_files.size()]));
    FUZZ_CHECK(files[want_files.size()][0] == '\0');
    return 0;
}
