// Writing S-record files, for the programs that make driver images and sample applications.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace sim {

// One record: type character, address of adrbytes bytes, data, checksum, line feed.
inline void write_srec(FILE *out, char type, uint32_t adr, int adrbytes, const uint8_t *data,
                       size_t len) {
    unsigned count = static_cast<unsigned>(adrbytes + len + 1);
    unsigned sum = count;
    fprintf(out, "S%c%02X", type, count);
    for (int i = adrbytes - 1; i >= 0; i--) {
        unsigned b = (adr >> (8 * i)) & 0xFF;
        fprintf(out, "%02X", b);
        sum += b;
    }
    for (size_t i = 0; i < len; i++) {
        fprintf(out, "%02X", data[i]);
        sum += data[i];
    }
    fprintf(out, "%02X\n", ~sum & 0xFF);
}

// A command-line number, decimal or 0x hex, that fits 32 bits.
inline bool parse_u32(const char *text, uint32_t &value) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (!*text || *end || errno || v > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace sim
