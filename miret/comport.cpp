// Serial port driver.
//
// The ring is shared with the receive interrupt handler: the handler alone moves rx_write, the
// main code alone moves rx_read, and rx_count is raised by the handler (interrupts are off in
// it) and lowered or reset by the main code only with interrupts disabled. rx_count is an
// atomic word, so that the main code's unlocked test of it is a well-defined read that also
// makes the bytes stored before the increment visible.
#include "comport.h"

#include <atomic>

#include "pc.h"

namespace {

constexpr uint16_t RING_SIZE = 2048;
constexpr uint16_t PIC_COMMAND = 0x20, PIC_MASK = 0x21;
constexpr uint8_t END_OF_INTERRUPT = 0x20;

struct PortEntry {
    uint16_t base;
    uint8_t irq_bit;
    uint8_t irq_enable;
    uint16_t irq_vector;
};
constexpr PortEntry port_table[4] = {
    {0x3F8, 0x10, 0xEF, 0x0C},
    {0x2F8, 0x08, 0xF7, 0x0B},
    {0x3E8, 0x10, 0xEF, 0x0C},
    {0x2E8, 0x08, 0xF7, 0x0B},
};

struct BaudEntry {
    uint16_t rate;
    uint16_t divisor;
};
constexpr BaudEntry baud_table[] = {
    {50, 2304}, {75, 1536}, {110, 1047}, {150, 768}, {300, 384}, {600, 192}, {1200, 96},
    {1800, 64}, {2000, 58}, {2400, 48},  {4800, 24}, {9600, 12}, {19200, 6}, {38400, 3},
};

uint16_t port_base;
uint16_t port_lcr;
uint16_t port_lsr;
uint16_t port_msr;
uint8_t irq_bit;
uint8_t irq_enable;
uint16_t irq_vector;
pc_handler old_vector;
uint8_t rx_buffer[RING_SIZE];
uint16_t rx_read;
uint16_t rx_write;
std::atomic<uint16_t> rx_count{0};
std::atomic<bool> rx_held{false};  // the receive interrupt is off for a full ring
bool port_open;

void COM_RxInterrupt() {
    // A full ring takes no byte: it stays in the UART's receive buffer register, and the
    // receive interrupt is turned off until COM_GetChar has made room and turns it on again
    // (the UART then interrupts at once for the byte it holds). Nothing is overwritten and
    // nothing is lost; further bytes wait behind the line.
    if (rx_count.load(std::memory_order_relaxed) < RING_SIZE) {
        rx_buffer[rx_write] = pc_inb(port_base);
        ++rx_write;
        rx_count.fetch_add(1);
    } else {
        pc_outb(uint16_t(port_base + 1), 0x00);
        rx_held = true;
    }
    if (rx_write == RING_SIZE) rx_write = 0;
    pc_enable();
    pc_outb(PIC_COMMAND, END_OF_INTERRUPT);
}

}  // namespace

int16_t COM_Open(int16_t port, uint16_t baud, uint8_t line_control) {
    int16_t equipment = int16_t(((pc_equipment() & 0x0E00) >> 9) + 1);
    if ((port == 1 || port == 2) && equipment < port) return 0;
    if (port < 1 || port > 4) return 0;

    const PortEntry& entry = port_table[port - 1];
    port_base = entry.base;
    irq_bit = entry.irq_bit;
    irq_enable = entry.irq_enable;
    irq_vector = entry.irq_vector;
    port_lcr = uint16_t(port_base + 3);
    port_lsr = uint16_t(port_base + 5);
    port_msr = uint16_t(port_base + 6);

    COM_SetBaud(baud);

    // The handler of an earlier open may still be finishing on its last byte: reset the ring
    // with interrupts disabled so that it cannot interleave.
    pc_disable();
    rx_read = rx_write = 0;
    rx_count = 0;
    rx_held = false;
    pc_enable();

    old_vector = pc_getvect(irq_vector);
    pc_setvect(irq_vector, COM_RxInterrupt);

    pc_outb(port_lcr, line_control);
    pc_outb(uint16_t(port_lcr + 1), 0x0B);
    // A port whose device is missing reads 0xFF, never the line control just written: undo the
    // modem control and the vector, and report the port as not there.
    if (pc_inb(port_lcr) != line_control) {
        pc_outb(uint16_t(port_lcr + 1), 0x00);
        pc_setvect(irq_vector, old_vector);
        return 0;
    }
    (void)pc_inb(port_base);
    pc_outb(uint16_t(port_base + 1), 0x01);
    pc_outb(PIC_MASK, pc_inb(PIC_MASK) & irq_enable);

    port_open = true;
    return equipment;
}

void COM_Close() {
    if (!port_open) return;
    pc_outb(uint16_t(port_lcr + 1), 0x08);
    pc_outb(uint16_t(port_lcr + 1), 0x00);
    pc_outb(PIC_MASK, pc_inb(PIC_MASK) | irq_bit);
    pc_setvect(irq_vector, old_vector);
    port_open = false;
}

void COM_SetBaud(uint16_t baud) {
    for (const BaudEntry& b : baud_table) {
        if (b.rate != baud) continue;
        uint8_t lcr = pc_inb(port_lcr);
        pc_outb(port_lcr, uint8_t(lcr | 0x80));
        pc_outb(port_base, uint8_t(b.divisor & 0xFF));
        pc_outb(uint16_t(port_base + 1), uint8_t(b.divisor >> 8));
        pc_outb(port_lcr, lcr);
        return;
    }
}

void COM_PutChar(uint8_t ch) {
    while (!(pc_inb(port_lsr) & 0x20)) {
    }
    pc_outb(port_base, ch);
}

int16_t COM_GetChar() {
    if (rx_count == 0) return -3;
    int8_t byte = int8_t(rx_buffer[rx_read]);
    ++rx_read;
    if (rx_read == RING_SIZE) rx_read = 0;
    pc_disable();
    rx_count.fetch_sub(1);
    if (rx_held) {
        rx_held = false;
        pc_outb(uint16_t(port_base + 1), 0x01);
    }
    pc_enable();
    return byte;
}

uint16_t COM_Count() {
    uint16_t count = rx_count;
    if (count == 0) {
        // Nothing waiting: halt until the next interrupt (a millisecond at most), as an idle
        // CPU does, so that polling for the instrument does not burn a core.
        pc_halt();
    }
    return count;
}

void COM_Flush() {
    pc_disable();
    rx_read = rx_write = 0;
    rx_count = 0;
    if (rx_held) {
        rx_held = false;
        pc_outb(uint16_t(port_base + 1), 0x01);
    }
    pc_enable();
}

void COM_Hangup() {
    pc_outb(uint16_t(port_lcr + 1), 0x0A);
    wait_ms(500);
    pc_outb(uint16_t(port_lcr + 1), 0x0B);
}

int16_t COM_Carrier() {
    wait_ms(200);
    return (pc_inb(port_msr) & 0x80) ? 1 : 0;
}

void wait_ms(int16_t ms) {
    int32_t end = pc_clock_ms() + int32_t(ms);
    while (pc_clock_ms() < end) {
    }
}
