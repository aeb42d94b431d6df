// The USB cable: the FT232H's ADBUS pins wired to the board's connector lines through a
// non-inverting level shifter (the pin table is in ftdi_chip.h). It uses the connector only.
#pragma once
#include "connector.h"

#include <cstdint>

namespace sim {

namespace adbus {
constexpr uint8_t kSk = 0x01;      // TCK/SK -> BKPT/DSCLK
constexpr uint8_t kDo = 0x02;      // TDI/DO -> DSI
constexpr uint8_t kDi = 0x04;      // TDO/DI <- DSO
constexpr uint8_t kStep = 0x08;    // TMS/CS as a plain output -> step line (1: inactive)
constexpr uint8_t kReset = 0x10;   // GPIOL0 -> open-collector transistor on RESET (1: asserted)
constexpr uint8_t kFreeze = 0x20;  // GPIOL1 <- FREEZE
constexpr uint8_t kVdd = 0x40;     // GPIOL2 <- target VDD sense
constexpr uint8_t kSense = 0x80;   // GPIOL3 <- connector sense (0: on a target)
constexpr uint8_t kIdle = kSk | kStep;                      // 0x09
constexpr uint8_t kDirection = kSk | kDo | kStep | kReset;  // 0x1B
}  // namespace adbus

class UsbCable {
public:
    explicit UsbCable(Connector &target) : target_(target) {}

    // The pins as the chip drives them: their levels and directions (1: output), all at once.
    // A pin that is an input drives nothing: DSCLK idles high (the target's pull-up), DSI is
    // low, the step line inactive and the reset transistor off (the cable's pull resistors).
    void set_pins(uint8_t value, uint8_t direction);
    uint8_t value() const { return value_; }
    uint8_t direction() const { return direction_; }
    // ADBUS as the chip reads it: an output reads as driven, an input the line behind it.
    uint8_t read_pins();
    // Lets time pass until GPIOL1 (ADBUS5, FREEZE) reads high (or low), or until until_ns.
    void await_gpiol1(bool high, uint64_t until_ns);

private:
    Connector &target_;
    uint8_t value_ = 0, direction_ = 0;
};

}  // namespace sim
