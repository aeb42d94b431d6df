// mkapp: writes an application S-record file for trying out kavlo: SIZE bytes of
// pseudo-random data from BASE on, in data records of RECORD bytes, with a header, a record
// count and an end record.
//
//   mkapp [--base ADDR] [--size N] [--record N] [--type 2|3] [--seed N] [-o FILE]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "srec_out.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: mkapp [--base ADDR] [--size N] [--record N] [--type 2|3] "
            "[--seed N] [-o FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t base = 0, size = 4096, rec = 32, type = 3, seed = 1;
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        // Each option takes a value, so an option left last without one ends in the usage text.
        if (i + 1 >= argc) return usage();
        const char *arg = argv[++i];
        uint32_t v = 0;
        // Tested before the number parse, because a file name need not be a number.
        if (opt == "-o")
            output = arg;
        else if (!sim::parse_u32(arg, v))
            return usage();
        else if (opt == "--base")
            base = v;
        else if (opt == "--size")
            size = v;
        else if (opt == "--record")
            rec = v;
        else if (opt == "--type")
            type = v;
        else if (opt == "--seed")
            seed = v;
        else
            return usage();
    }
    // A record's count byte, at most 255, covers address, data and checksum: type 3 leaves 255 - 4
    // - 1 = 250 data bytes, type 2 leaves 251. The 64-bit sum keeps base + size from wrapping
    // before the 24-bit limit is tested.
    int adrbytes = type == 2 ? 3 : 4;
    if ((type != 2 && type != 3) || rec < 1 || rec > 255u - adrbytes - 1 ||
        (type == 2 && uint64_t(base) + size > 0x1000000)) {
        fprintf(stderr, "mkapp: records of type %u hold 1 to %d data bytes%s\n", type,
                255 - adrbytes - 1, type == 2 ? " below 16 MiB" : "");
        return 2;
    }
    FILE *out = output ? fopen(output, "w") : stdout;
    if (!out) {
        fprintf(stderr, "mkapp: cannot write %s\n", output);
        return 1;
    }
    const char name[] = "application";
    sim::write_srec(out, '0', 0, 2, reinterpret_cast<const uint8_t *>(name), sizeof name - 1);
    // Xorshift never leaves a zero state, so seed 0 gives the same data as seed 1.
    uint32_t state = seed ? seed : 1;
    uint8_t data[255];
    uint32_t records = 0;
    for (uint32_t off = 0; off < size; off += rec) {
        // The last record may be short: size 100 with 32-byte records gives 32, 32, 32 and 4.
        uint32_t len = size - off < rec ? size - off : rec;
        for (uint32_t i = 0; i < len; i++) {
            // The state runs on across records, so the record length changes only how the bytes
            // are split, not their values.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            data[i] = static_cast<uint8_t>(state >> 24);
        }
        sim::write_srec(out, type == 2 ? '2' : '3', base + off, adrbytes, data, len);
        records++;
    }
    uint8_t n[2] = {static_cast<uint8_t>(records >> 8), static_cast<uint8_t>(records)};
    // The count travels in a 16-bit address field, so a file of more than 65535 data records goes
    // without it.
    if (records <= 0xFFFF) sim::write_srec(out, '5', (uint32_t(n[0]) << 8) | n[1], 2, nullptr, 0);
    sim::write_srec(out, type == 2 ? '8' : '7', base, adrbytes, nullptr, 0);
    // Buffered output may reach the disk only here, so a full disk can first show as a failed
    // close.
    if (output && fclose(out) != 0) {
        fprintf(stderr, "mkapp: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
