// The 8259 of the emulated PC: edge-triggered requests, the mask, fully nested priorities and
// the non-specific end of interrupt.
#include <gtest/gtest.h>

#include "pc_pic.h"

namespace {

TEST(Pic, RisingEdgeLatchesARequestThatALevelHeldHighDoesNotRepeat) {
    Pic pic;
    pic.imr = 0x00;
    EXPECT_EQ(pic.next(), -1);
    pic.set_level(3, true);
    EXPECT_EQ(pic.irr, 0x08);
    EXPECT_EQ(pic.next(), 3);
    pic.acknowledge(3);
    EXPECT_EQ(pic.irr, 0x00);
    EXPECT_EQ(pic.isr, 0x08);
    pic.end_of_interrupt();
    pic.set_level(3, true);  // still high: no new edge
    EXPECT_EQ(pic.next(), -1);
    pic.set_level(3, false);
    pic.set_level(3, true);
    EXPECT_EQ(pic.next(), 3);
    // A request whose line fell before it was taken stays latched.
    pic.set_level(3, false);
    EXPECT_EQ(pic.next(), 3);
}

TEST(Pic, MaskedRequestWaitsUntilUnmasked) {
    Pic pic;  // as the BIOS leaves it: IRQ3 and IRQ4 masked
    EXPECT_EQ(pic.imr, 0xB8);
    pic.set_level(4, true);
    EXPECT_EQ(pic.next(), -1);
    pic.imr = 0xA8;
    EXPECT_EQ(pic.next(), 4);
}

TEST(Pic, PrioritiesAndEndOfInterrupt) {
    Pic pic;
    pic.imr = 0x00;
    pic.set_level(4, true);
    pic.set_level(3, true);
    EXPECT_EQ(pic.next(), 3);  // the lower number goes first
    pic.acknowledge(3);
    EXPECT_EQ(pic.next(), -1);  // IRQ4 is shadowed by IRQ3 in service
    pic.set_level(1, true);
    EXPECT_EQ(pic.next(), 1);  // a higher priority interrupts the one in service
    pic.acknowledge(1);
    EXPECT_EQ(pic.isr, 0x0A);
    pic.end_of_interrupt();  // ends the highest in service: IRQ1
    EXPECT_EQ(pic.isr, 0x08);
    EXPECT_EQ(pic.next(), -1);
    pic.end_of_interrupt();
    EXPECT_EQ(pic.isr, 0x00);
    EXPECT_EQ(pic.next(), 4);
    pic.end_of_interrupt();  // nothing in service: nothing changes
    EXPECT_EQ(pic.irr, 0x10);
}

}  // namespace
