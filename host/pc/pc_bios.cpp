/*
 * Computes the BIOS's data as plain values for its callers; only the default interrupt handler
 * touches the machine, through pc_outb().
 */
#include "pc_bios.h"

#include <sys/stat.h>

namespace {

void bios_default_irq() {
    pc_outb(0x20, 0x20);
}

}  // namespace

uint16_t bios_equipment(const std::array<std::string, 4>& devices) {
    int present = 0;
    for (const std::string& dev : devices) {
        struct stat st {};
        if (stat(dev.c_str(), &st) == 0) ++present;
    }
    return uint16_t((present & 7) << 9);
}

std::array<pc_handler, 16> bios_vectors() {
    std::array<pc_handler, 16> vectors{};
    // The vector is 0x08 plus the line: 0x0B for IRQ 3, 0x0C for IRQ 4.
    vectors[0x0B] = vectors[0x0C] = &bios_default_irq;
    return vectors;
}

void bios_serial_params(uint8_t params, uint16_t& divisor, uint8_t& lcr) {
    static constexpr uint16_t divisors[] = {1047, 768, 384, 192, 96, 48, 24, 12};
    // For example, 0xE3 gives index 7, divisor 12, and leaves 0x03 for lcr.
    divisor = divisors[params >> 5];
    lcr = params & 0x1F;  // word length, stop bits and parity map onto the LCR bits
}
