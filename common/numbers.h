// Numbers on the command lines and in the messages of the programs beside kavlo: C-style
// numbers read whole, and addresses and bytes shown in hex.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A C-style number (decimal, 0x hex, 0 octal) of the whole text, at most limit.
inline bool parse_number(const char *text, uint64_t limit, uint64_t &value) {
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (*end != '\0' || errno != 0 || v > limit) return false;
    value = v;
    return true;
}

// 0x and at least digits hex digits, upper case: "0x04C123".
inline std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}
