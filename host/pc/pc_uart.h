// One 8250 UART of the emulated PC: the registers the driver uses and the line behind them.
//
// The line (pc_serial_line.h) is opened by the port's connector when the modem control register
// turns OUT2 on and released when OUT2 goes off again: OUT2 is what connects the UART to the PC's
// interrupt system, so it marks the span in which a driver owns the port. At the open the
// divisor and line control already hold the driver's values, and input that was waiting is
// discarded. A line that cannot be opened leaves the UART absent until OUT2 goes off: every
// register then reads 0xFF, as an empty slot on the bus does.
//
// Received bytes wait on the "wire" until the receive buffer register is free; reading it
// (offset 0, DLAB clear) takes the next. In 7-bit mode only the low seven bits reach it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "pc_serial_line.h"

class Uart {
public:
    Uart(uint16_t base, int irq, std::unique_ptr<SerialConnector> connector)
        : base_(base), irq_(irq), connector_(std::move(connector)) {}

    uint16_t base() const { return base_; }
    int irq() const { return irq_; }

    // Register access at `offset` (0..7) from the base.
    uint8_t read(int offset);
    void write(int offset, uint8_t value);
    // An access by which a driver feeds its transmitter (a read of the line status, a write of
    // the transmit holding register): bytes gathered for the line may wait behind it.
    static bool transmitter_access(int offset, bool write) {
        return write ? offset == 0 : offset == 5;
    }

    // The UART's interrupt output as the PC sees it: received data waiting, its interrupt
    // enabled, and OUT2 on.
    bool interrupt_line() const {
        return present() && (ier_ & 0x01) && data_ready_ && (mcr_ & 0x08);
    }

    // What the BIOS serial initialisation sets: the divisor latch and the line control.
    void program(uint16_t divisor, uint8_t lcr);
    // OUT2 off: the line, if open, is released (at the machine's shutdown).
    void release();

    // Why the line could not be taken at the last open, in words; empty when it was.
    const std::string& failure() const { return failure_; }

    // Bytes that came in on the line.
    void arrive(const uint8_t* bytes, std::size_t n);
    // Moves the next byte from the wire into the free receive buffer register. Called after a
    // read of the register has been seen by the interrupt controller, so that the interrupt
    // line falls and rises again for each byte.
    void load_next();
    std::size_t waiting() const { return wire_.size(); }

    // The open line, or null.
    SerialLine* line() { return line_.get(); }
    // Hands the released line over (already restored) to whoever may still be polling its
    // descriptor; it is closed by destroying it.
    std::unique_ptr<SerialLine> take_released() { return std::move(released_); }

private:
    bool present() const { return !absent_; }
    void apply_line_settings();
    void set_modem_control(uint8_t value);
    void open_line();
    void close_line();
    uint16_t divisor() const { return uint16_t(dlm_ << 8 | dll_); }

    uint16_t base_;
    int irq_;

    uint8_t rbr_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, dll_ = 0, dlm_ = 0, msr_last_ = 0;
    bool data_ready_ = false;
    bool absent_ = false;
    std::string failure_;
    std::deque<uint8_t> wire_;

    std::unique_ptr<SerialConnector> connector_;  // before the lines, which may use it
    std::unique_ptr<SerialLine> line_;
    std::unique_ptr<SerialLine> released_;
};
