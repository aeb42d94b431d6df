// One 8250 UART of the emulated PC: the registers the driver uses and the line behind them.
//
// The line is a Tty (pc_tty.h). It is opened when the modem control register turns OUT2 on and
// released when OUT2 goes off again: OUT2 is what connects the UART to the PC's interrupt
// system, so it marks the span in which a driver owns the port. At the open the divisor and line
// control already hold the driver's values, and input that was waiting is discarded. A device
// that cannot be opened leaves the UART absent until OUT2 goes off: every register then reads
// 0xFF, as an empty slot on the bus does.
//
// The device is locked at the first open and stays locked until the machine goes down (see
// TtyLock): the opens and closes in between only take and release the line.
//
// Received bytes wait on the "wire" until the receive buffer register is free; reading it
// (offset 0, DLAB clear) takes the next. In 7-bit mode only the low seven bits reach it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "pc_tty.h"

class Uart {
public:
    // `com` is the port's number (1..4); `named` tells that MIRET_COM<com> chose the device.
    Uart(uint16_t base, int irq, int com, std::string device, bool named)
        : base_(base), irq_(irq), com_(com), device_(std::move(device)), named_(named)
    {
    }

    uint16_t base() const { return base_; }
    int irq() const { return irq_; }
    const std::string& device() const { return device_; }

    uint8_t read(int offset);
    void write(int offset, uint8_t value);
    // The UART's interrupt output as the PC sees it: received data waiting, its interrupt
    // enabled, and OUT2 on.
    bool interrupt_line() const { return present() && (ier_ & 0x01) && data_ready_ && (mcr_ & 0x08); }

    // Why the device could not be taken at the last open, in words; empty when it was.
    const std::string& failure() const { return failure_; }

    // Bytes that came in on the line.
    void arrive(const uint8_t* bytes, std::size_t n);
    // Moves the next byte from the wire into the free receive buffer register. Called after a
    // read of the register has been seen by the interrupt controller, so that the interrupt
    // line falls and rises again for each byte.
    void load_next();
    std::size_t waiting() const { return wire_.size(); }

    // The open line, or null.
    Tty* tty() { return tty_.get(); }
    // Hands the released line over (its settings already restored) to whoever may still be
    // polling its descriptor; it is closed by destroying it.
    std::unique_ptr<Tty> take_released() { return std::move(released_); }

    // Test mode: no device; bytes sent are kept; the device may be declared missing.
    void set_test(bool absent) { test_ = true; test_absent_ = absent; }
    std::string take_sent() { return std::exchange(sent_, {}); }

private:
    bool present() const { return !absent_; }
    void apply_line_settings();
    void open_line();
    void close_line();
    uint16_t divisor() const { return uint16_t(dlm_ << 8 | dll_); }

    uint16_t base_;
    int irq_;
    int com_;
    std::string device_;
    bool named_;

    uint8_t rbr_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, dll_ = 0, dlm_ = 0, msr_last_ = 0;
    bool data_ready_ = false;
    bool absent_ = false;
    std::string failure_;
    std::deque<uint8_t> wire_;

    std::shared_ptr<TtyLock> lock_;  // before the lines, which use it
    std::unique_ptr<Tty> tty_;
    std::unique_ptr<Tty> released_;

    bool test_ = false;
    bool test_absent_ = false;
    bool test_open_ = false;
    std::string sent_;
};
