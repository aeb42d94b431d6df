// What the PC's BIOS knows and leaves behind: the serial ports' table (base address and
// interrupt line of COM1..COM4), the equipment word, the interrupt vectors at power on, and the
// parameter byte of its serial port initialisation (interrupt 0x14 function 0).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "pc.h"

struct BiosSerialPort {
    uint16_t base;
    int irq;
};
constexpr std::array<BiosSerialPort, 4> bios_serial_ports = {
    {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};

// Bits 9-11 hold the number of the serial ports whose device exists.
uint16_t bios_equipment(const std::array<std::string, 4>& devices);

// The low 16 vectors at power on: only the serial lines' vectors (0x0B, 0x0C) hold a handler,
// one that acknowledges the interrupt at the 8259 and nothing else.
std::array<pc_handler, 16> bios_vectors();

// The divisor latch and line control that the parameter byte of interrupt 0x14 function 0
// asks for: rate in bits 5-7, parity, stop bits and word length in bits 0-4.
void bios_serial_params(uint8_t params, uint16_t& divisor, uint8_t& lcr);
