// The master 8259 interrupt controller of the PC as the BIOS leaves it programmed: edge
// triggered, fully nested priorities (IRQ0 highest), non-specific end of interrupt.
#pragma once
#include <array>
#include <cstdint>

class Pic {
public:
    uint8_t imr = 0xB8;  // as the BIOS leaves it: timer, keyboard, cascade, IRQ6 open
    uint8_t irr = 0;
    uint8_t isr = 0;

    // The level of an interrupt input: a rising edge latches a request.
    void set_level(int irq, bool high);
    // The line the CPU would take now, or -1: the highest-priority request that is unmasked
    // and not shadowed by an interrupt of the same or higher priority in service.
    int next() const;
    // The CPU takes the line: its request goes in service.
    void acknowledge(int irq);
    // Non-specific EOI: the highest-priority interrupt in service ends.
    void end_of_interrupt();

private:
    std::array<bool, 8> level_{};
};
