// The USB cable's wiring: ADBUS levels as connector lines.
#include "usb_cable.h"

namespace sim {

void UsbCable::set_pins(uint8_t value, uint8_t direction) {
    value_ = value;
    direction_ = direction;
    auto driven = [&](uint8_t pin, bool otherwise) {
        return direction & pin ? bool(value & pin) : otherwise;
    };
    ConnectorInputs lines;
    lines.dsclk = driven(adbus::kSk, true);
    lines.dsi = driven(adbus::kDo, false);
    lines.step = driven(adbus::kStep, true);
    lines.reset = !driven(adbus::kReset, false);  // the transistor pulls RESET low
    target_.drive(lines);
}

uint8_t UsbCable::read_pins() {
    ConnectorOutputs out = target_.sense();
    uint8_t lines = 0;
    if (target_.driven().dsclk) lines |= adbus::kSk;
    if (target_.driven().dsi) lines |= adbus::kDo;
    if (out.dso) lines |= adbus::kDi;
    if (target_.driven().step) lines |= adbus::kStep;
    if (out.freeze) lines |= adbus::kFreeze;
    if (out.vdd) lines |= adbus::kVdd;
    if (out.sense) lines |= adbus::kSense;
    // ADBUS4 drives a transistor, not the line: as an input it reads its pull-down.
    return uint8_t((value_ & direction_) | (lines & ~direction_ & ~adbus::kReset));
}

void UsbCable::await_gpiol1(bool high, uint64_t until_ns) {
    if (!(direction_ & adbus::kFreeze)) return target_.await(Pin::Freeze, high, until_ns);
    // An output reads as driven: nothing but the engine could change it.
    if (bool(value_ & adbus::kFreeze) != high && until_ns > target_.now_ns())
        target_.advance(until_ns - target_.now_ns());
}

}  // namespace sim
