/*
 * Latches rising edges in irr, then moves the chosen request through isr until its end of
 * interrupt.
 */
#include "pc_pic.h"

void Pic::set_level(int irq, bool high) {
    if (high && !level_[irq]) irr |= uint8_t(1 << irq);
    level_[irq] = high;
}

int Pic::next() const {
    for (int irq = 0; irq < 8; ++irq) {
        // Tested first, so IRQ3 in service still lets IRQ0 to IRQ2 through.
        if (isr & (1 << irq)) return -1;
        if ((irr & ~imr) & (1 << irq)) return irq;
    }
    return -1;
}

void Pic::acknowledge(int irq) {
    irr &= uint8_t(~(1 << irq));
    isr |= uint8_t(1 << irq);
}

void Pic::end_of_interrupt() {
    for (int irq = 0; irq < 8; ++irq)
        if (isr & (1 << irq)) {
            isr &= uint8_t(~(1 << irq));
            return;
        }
}
