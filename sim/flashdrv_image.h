// The flash driver image that the simulated board recognises in its internal RAM.
//
// The image starts at the base of the internal RAM, which is also its entry point. All
// fields are big-endian, as the CPU32 stores them:
//
//   0x00  u16  0x601E  BRA.S to 0x20, over the header
//   0x02  4    "FDRV"  magic
//   0x06  u16  format version (1)
//   0x08  u16  image length in bytes, header included (0x20 .. 0x800)
//   0x0A  u16  offset of the data buffer from the RAM base
//   0x0C  u16  length of the data buffer, as the start command announces it
//   0x0E  u16  offset of the instruction behind the driver's BGND: where it stops and
//              where the host resumes it for the next command
//   0x10  u32  status polls an erase keeps the target running
//   0x14  u16  status polls of a start or stop command
//   0x16  u16  status polls of a program command, fixed part
//   0x18  u16  status polls of a program command per 256 bytes
//   0x1A  u16  reserved, 0
//   0x1C  u32  CRC-32 (IEEE) of the whole image, with these four bytes taken as 0
//   0x20  ...  the driver's code
//
// The board plays the driver only when the magic, version, length and CRC all hold for the
// bytes in internal RAM; anything else stops the target at once with D0 = 0xFFFFFFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::fdrv {

constexpr uint16_t kBraOverHeader = 0x601E;
constexpr uint8_t kMagic[4] = {'F', 'D', 'R', 'V'};
constexpr uint16_t kVersion = 1;
constexpr uint32_t kHeaderSize = 0x20;
constexpr uint32_t kCrcOffset = 0x1C;

struct Header {
    uint16_t length = 0;
    uint16_t buffer_offset = 0x200;
    uint16_t buffer_length = 512;
    uint16_t stop_offset = 0;
    uint32_t erase_polls = 20000;
    uint16_t command_polls = 10;
    uint16_t program_polls = 20;
    uint16_t program_polls_per_256 = 1280;  // 5 polls (10 us) a byte, as a NOR flash takes
};

inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// CRC-32 (IEEE 802.3, reflected) of an image, its CRC field taken as 0.
inline uint32_t image_crc(const uint8_t *image, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = (i >= kCrcOffset && i < kCrcOffset + 4) ? 0 : image[i];
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

}  // namespace sim::fdrv
