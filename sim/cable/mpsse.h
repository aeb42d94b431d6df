// The FT232H's MPSSE engine (the command set is in ftdi_chip.h): it executes the bytes of the
// chip's OUT FIFO, moves the ADBUS pins through the USB cable edge by edge at their simulated
// times, and queues its answers in the IN FIFO.
#pragma once
#include "connector.h"
#include "usb_cable.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sim {

class MpsseEngine {
public:
    MpsseEngine(UsbCable &cable, Connector &clock) : cable_(cable), clock_(clock) {}

    // MPSSE enabled: 12 MHz base, divisor 0, loopback, three-phase and adaptive clocking off,
    // the pins' directions as given, every output driving 0.
    void reset(uint8_t direction);
    // A command half received (or half executed, waiting for data) is dropped.
    void drop_command();
    // The controller disabled (bit mode reset): the command and a wait on GPIOL1 end.
    void disable();

    // Executes the commands in `out` as far as they have arrived, their answers into `in` (at
    // most `in_capacity` bytes). Returns when `out` is empty, when a command waits for more of
    // its bytes, or when an answer does not fit (stalled() until the IN FIFO has room).
    void run(std::deque<uint8_t> &out, std::deque<uint8_t> &in, size_t in_capacity);
    bool stalled() const { return stalled_; }
    // 0x88 or 0x89 waits for GPIOL1 (ADBUS5, FREEZE on our cable) to read high or low, with
    // every command behind it; it has no timeout (only disabling the controller ends it).
    bool waiting() const { return waiting_; }
    // Lets the board's time pass until the awaited level comes or until until_ns; run()
    // then goes on if it came.
    void await(uint64_t until_ns);
    // Adaptive clocking waits for RTCK, which never comes: nothing clocks until a reset.
    bool hung() const { return hung_; }
    // 0x87 was executed since the last call.
    bool take_send_immediate();

    // The clock settings.
    uint32_t frequency_hz() const;

private:
    struct Shift {
        uint8_t op = 0;
        uint32_t bits = 0;  // bits to clock
        uint32_t bit = 0;   // the bit being clocked
        int edge = 0;       // its first (0) or second (1) edge
        bool started = false;
        bool write = false, read = false;
        bool sk_low = false;       // SK was low at the start: the first edge is rising
        uint32_t answer_bits = 8;  // bits per answer byte: 8, or the length of a bit-mode read
        std::deque<uint8_t> data;  // data bytes fetched, from byte `data_base` on
        uint32_t data_base = 0;
        uint8_t acc = 0;
        uint32_t acc_bits = 0;
    };
    bool start(uint8_t op, const uint8_t *header, std::deque<uint8_t> &in);
    bool step(std::deque<uint8_t> &out, std::deque<uint8_t> &in, size_t in_capacity);
    bool fetch(uint32_t bit, std::deque<uint8_t> &out);
    bool data_bit(uint32_t bit) const;
    void half_period();
    void pins(uint8_t value);

    UsbCable &cable_;
    Connector &clock_;
    bool active_ = false;  // a shift or clock command is in progress
    Shift shift_;
    bool stalled_ = false, hung_ = false, send_immediate_ = false;
    bool waiting_ = false, wait_high_ = false;  // 0x88 (high) or 0x89 (low) in progress
    uint16_t divisor_ = 0;
    bool divide_by_5_ = true, three_phase_ = false, adaptive_ = false, loopback_ = false;
    uint8_t high_value_ = 0, high_direction_ = 0;  // ACBUS: nothing connected
    uint64_t tick_rest_ = 0;  // the part of a nanosecond not yet charged, in ns x base Hz
};

}  // namespace sim
