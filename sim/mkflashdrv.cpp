// mkflashdrv: writes the S-record file of a flash driver image for the simulated board
// (layout in flashdrv_image.h). examples/flashdrv.s19 is its output with the defaults.
//
//   mkflashdrv [--base ADDR] [--buffer-offset N] [--buffer-length N] [--erase-polls N]
//              [--command-polls N] [--program-polls N] [--program-polls-per-256 N] [-o FILE]
#include "flashdrv_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "srec_out.h"

namespace {

using namespace sim::fdrv;

constexpr uint32_t kIramSize = 0x800;

// The driver's code as a CPU32 would run it: a command loop that stops in BGND and is resumed
// with the command in D0. The simulated board plays what it does; the bytes are its image.
const uint16_t kCode[] = {
    0x7000,                          // 0x20 moveq   #0,d0          start-up done
    0x4AFA,                          // 0x22 bgnd                   wait for a command
    0x0C80, 0x0000, 0x0001,          // 0x24 cmpi.l  #1,d0          start?
    0x6700, 0x0022,                  //      beq     cmd_start
    0x0C80, 0x0000, 0x0002,          //      cmpi.l  #2,d0          stop?
    0x6700, 0x0024,                  //      beq     cmd_stop
    0x0C80, 0x0000, 0x0010,          //      cmpi.l  #$10,d0        erase?
    0x6700, 0x0024,                  //      beq     cmd_erase
    0x0C80, 0x0000, 0x0021,          //      cmpi.l  #$21,d0        program?
    0x6700, 0x0026,                  //      beq     cmd_program
    0x7001,                          //      moveq   #1,d0          unknown command
    0x60D0,                          //      bra     bgnd
    0x223C, 0x0000, 0x0200,          // cmd_start: move.l #$200,d1
    0x41FA, 0x01C0,                  //      lea     buffer(pc),a0
    0x7000, 0x60C2,                  //      moveq #0,d0; bra bgnd
    0x7000, 0x60BE,                  // cmd_stop: moveq #0,d0; bra bgnd
    0x4EBA, 0x0010, 0x60B8,          // cmd_erase: jsr erase(pc); bra bgnd
    0x4A81, 0x6704,                  // cmd_program: tst.l d1; beq.s done
    0x4EBA, 0x0008, 0x60AE,          //      jsr program(pc); bra bgnd
    0x4E75,                          // erase:   rts (flash sequence)
    0x4E75,                          // program: rts (flash sequence)
};
const char kIdent[] = "flash driver for the simulated CPU32 board";
constexpr uint16_t kStopOffset = 0x24;  // behind the bgnd at 0x22

std::vector<uint8_t> build_image(const Header &h)
{
    std::vector<uint8_t> image(kHeaderSize);
    for (uint16_t word : kCode) {
        image.push_back(static_cast<uint8_t>(word >> 8));
        image.push_back(static_cast<uint8_t>(word));
    }
    image.insert(image.end(), kIdent, kIdent + sizeof kIdent);
    if (image.size() & 1)
        image.push_back(0);
    uint8_t *p = image.data();
    put16(p, kBraOverHeader);
    std::memcpy(p + 2, kMagic, 4);
    put16(p + 6, kVersion);
    put16(p + 8, static_cast<uint16_t>(image.size()));
    put16(p + 0x0A, h.buffer_offset);
    put16(p + 0x0C, h.buffer_length);
    put16(p + 0x0E, kStopOffset);
    put32(p + 0x10, h.erase_polls);
    put16(p + 0x14, h.command_polls);
    put16(p + 0x16, h.program_polls);
    put16(p + 0x18, h.program_polls_per_256);
    put16(p + 0x1A, 0);
    put32(p + kCrcOffset, image_crc(p, image.size()));
    return image;
}

int usage()
{
    fprintf(stderr,
            "usage: mkflashdrv [--base ADDR] [--buffer-offset N] [--buffer-length N]\n"
            "                  [--erase-polls N] [--command-polls N] [--program-polls N]\n"
            "                  [--program-polls-per-256 N] [-o FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    Header h;
    uint32_t base = 0x200000;
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *arg = argv[++i];
        if (opt == "-o") {
            output = arg;
            continue;
        }
        uint32_t v = 0;
        if (!sim::parse_u32(arg, v))
            return usage();
        bool wide = opt == "--erase-polls" || opt == "--base";
        if (!wide && v > 0xFFFF) {
            fprintf(stderr, "mkflashdrv: %s: %s does not fit 16 bits\n", opt.c_str(), arg);
            return 2;
        }
        uint16_t v16 = static_cast<uint16_t>(v);
        if (opt == "--base") base = v;
        else if (opt == "--buffer-offset") h.buffer_offset = v16;
        else if (opt == "--buffer-length") h.buffer_length = v16;
        else if (opt == "--erase-polls") h.erase_polls = v;
        else if (opt == "--command-polls") h.command_polls = v16;
        else if (opt == "--program-polls") h.program_polls = v16;
        else if (opt == "--program-polls-per-256") h.program_polls_per_256 = v16;
        else return usage();
    }
    if ((base & 0xFF) || base > 0xFFFF00) {
        fprintf(stderr, "mkflashdrv: the internal RAM base must be a multiple of 0x100 below 16 MiB\n");
        return 2;
    }

    std::vector<uint8_t> image = build_image(h);
    if (h.buffer_offset < image.size() || h.buffer_offset + h.buffer_length > kIramSize - 0x40) {
        fprintf(stderr, "mkflashdrv: the buffer must lie between the image (0x%zX bytes) and "
                        "the stack (top 0x40 bytes of the RAM)\n", image.size());
        return 2;
    }

    FILE *out = output ? fopen(output, "w") : stdout;
    if (!out) {
        fprintf(stderr, "mkflashdrv: cannot write %s\n", output);
        return 1;
    }
    const char name[] = "flashdrv";
    sim::write_srec(out, '0', 0, 2, reinterpret_cast<const uint8_t *>(name), sizeof name - 1);
    for (size_t off = 0; off < image.size(); off += 16) {
        size_t len = image.size() - off < 16 ? image.size() - off : 16;
        sim::write_srec(out, '2', base + static_cast<uint32_t>(off), 3, image.data() + off, len);
    }
    sim::write_srec(out, '8', base, 3, nullptr, 0);
    if (output && fclose(out) != 0) {
        fprintf(stderr, "mkflashdrv: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
