// The emulated PC for the tests of the serial port driver and the line exchange: a second
// implementation of pc.h (pc_test_machine.cpp, linked instead of the shipped machine) on the
// same bus, UARTs and 8259, with a test line behind each UART instead of a tty and no receive
// thread. Bytes arrive when the test puts them on a UART's line, and interrupts are delivered
// only when the test calls pc_test_interrupts(), on the test's own thread. Every port access
// and vector change is logged; the clock moves one millisecond at each reading; halting runs
// the test's idle hook; keys come from a queue.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc.h"

struct pc_io_event {
    char kind;      // 'o' port write, 'i' port read, 'v' vector set
    uint16_t port;  // port address, or the vector number
    uint8_t value;  // value written or read (0 for a vector)
    bool operator==(const pc_io_event&) const = default;
};

// Powers the machine on: registers cleared, 8259 mask 0xB8, the vector table
// filled with distinct dummy handlers, equipment word `equipment`, log empty.
void pc_test_start(uint16_t equipment);
std::vector<pc_io_event>& pc_test_log();
// Makes COMn (1..4) behave as a port whose device cannot be opened.
void pc_test_absent(int com);
// Bytes arrive on the line of COMn; they wait in the UART until their interrupts are delivered.
void pc_test_receive(int com, const std::string& bytes);
// Delivers interrupts as long as one is pending and the interrupt flag lets it in.
void pc_test_interrupts();
// Bytes that COMn has transmitted since the start; and clears them.
std::string pc_test_sent(int com);
// Keys pressed.
void pc_test_press(const std::string& keys);
// Called on every pc_halt() (every empty poll), e.g. to let bytes arrive after some polls.
void pc_test_on_idle(std::function<void()> hook);
// A dummy handler that the vector table holds at start, for comparison.
pc_handler pc_test_dummy_handler(uint16_t vector);
