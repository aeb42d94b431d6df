// What stands behind one UART's connector of the emulated PC: a SerialLine while a driver owns
// the port, opened by the port's SerialConnector. The shipped PC puts a Linux tty there
// (pc_tty.h); the tests put a line of their own. (miret's LINE_ module is the line exchange
// above the PC; the simulated board's sim::Pin is a signal of its debug connector.)
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // Speed from the divisor (115200 / divisor) and framing from the line control value.
    virtual void configure(uint16_t divisor, uint8_t lcr) = 0;
    // DTR from bit 0, RTS from bit 1 of the modem control value.
    virtual void set_modem_lines(uint8_t mcr) = 0;
    // CTS, DSR, RI, DCD as bits 4..7 of the modem status register.
    virtual uint8_t modem_status() const = 0;
    // One byte out; bytes may be gathered until flush().
    virtual void send(uint8_t byte) = 0;
    virtual void flush() = 0;
    // The line is let go (OUT2 off): what it changed on its device goes back.
    virtual void restore() = 0;
    // The descriptor that received bytes can be read from, or -1 for a line that has none (its
    // bytes are handed to the UART directly).
    virtual int fd() const = 0;
};

class SerialConnector {
public:
    virtual ~SerialConnector() = default;
    // The line, taken when a driver turns OUT2 on; null when the device cannot be had, with the
    // reason in `failure` (one line, without the program's name; may be empty).
    virtual std::unique_ptr<SerialLine> open(std::string& failure) = 0;
};
