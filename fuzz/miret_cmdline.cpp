// miret's command line: the input is the words behind the program's name, separated by zero
// bytes, read by parse_args.
//
// Properties: parse_args returns 1 when every word is a valid option, and 0 at the first word
// that is not (the program then ends through usage()); either way the settings are what the
// words before that point say (the last /p and /b with a number count, /d takes its first
// character, up to ten /f names are kept in order), and every stored name is terminated
// inside its 256 bytes.
#include "line.h"
#include "miret_cmdline.h"

#include "fuzz_support.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Settings {
    long port = 2;
    long baud = 9600;
    long debug = 0;
    std::vector<std::string> files;
};

// The decimal number at the start of a value, if there is one: an optional sign, then digits.
bool number_at(const std::string &v, long &value) {
    size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
    value = std::strtol(v.c_str(), nullptr, 10);
    return true;
}

// Applies the words as the options say; false at the first word that is not a valid option.
bool apply(const std::vector<std::string> &words, Settings &s) {
    for (size_t i = 1; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w.size() < 3 || w[0] != '/') return false;
        const std::string rest = w.substr(2);
        long value = 0;
        switch (w[1]) {
            case 'p':
            case 'P':
                if (number_at(rest, value))
                    s.port = int16_t(std::clamp(value, long(INT16_MIN), long(INT16_MAX)));
                break;
            case 'b':
            case 'B':
                if (number_at(rest, value))
                    s.baud = uint16_t(std::clamp(value, 0L, long(UINT16_MAX)));
                break;
            case 'f':
            case 'F':
                if (rest.size() >= NAME_SIZE) return false;
                if (s.files.size() < FILE_MAX) s.files.push_back(rest);
                break;
            case 'd':
                s.debug = int16_t(rest[0] - '0');
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words{"miret"};
    if (size > 0) {
        words.emplace_back();
        for (size_t i = 0; i < size; i++) {
            if (data[i] == '\0')
                words.emplace_back();
            else
                words.back() += char(data[i]);
        }
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    com_port = 2;
    com_baud = 9600;
    debug_mode = 0;
    file_count = 0x5A5A;
    std::memset(file_names, 'x', sizeof file_names);

    const int16_t result = parse_args(int(words.size()), argv.data());

    Settings want;
    const bool valid = apply(words, want);
    FUZZ_CHECK(result == (valid ? 1 : 0));
    FUZZ_CHECK(com_port == want.port && com_baud == want.baud && debug_mode == want.debug);
    FUZZ_CHECK(file_count >= 0 && size_t(file_count) == want.files.size());
    for (int i = 0; i < file_count; i++) {
        FUZZ_CHECK(std::memchr(file_names[i], '\0', NAME_SIZE) != nullptr);
        FUZZ_CHECK(file_names[i] == want.files[i]);
    }
    return 0;
}
