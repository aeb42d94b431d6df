// A Linux tty as the line behind one emulated UART: raw, configured from the UART's divisor and
// line control, its DTR/RTS driven from the modem control register. The old settings of the
// device come back when the line is released.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <termios.h>

class Tty {
public:
    // Opens the device; on failure returns null and says why in `why`.
    static std::unique_ptr<Tty> open(const std::string& path, std::string& why);
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // Speed from the divisor (115200 / divisor, the nearest Linux rate), CS5..CS8, PARENB,
    // PARODD and CSTOPB from the line control value.
    void configure(uint16_t divisor, uint8_t lcr);
    // DTR from bit 0, RTS from bit 1 of the modem control value (ignored by ptys).
    void set_modem_lines(uint8_t mcr);
    // CTS, DSR, RI, DCD as bits 4..7 of the modem status register. A device without modem
    // lines (a pty) reports CTS, DSR and DCD on, as a three-wire cable would look.
    uint8_t modem_status() const;
    // Sends one byte. Bytes are gathered and handed to the kernel together at flush(), which
    // the machine calls as soon as the driver does anything but feed the transmitter (so a
    // request line goes out in one write instead of one system call per byte).
    void send(uint8_t byte);
    void flush();
    // Puts the settings found at open back (once).
    void restore();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    Tty(int fd, std::string path, const termios& old) : fd_(fd), path_(std::move(path)), old_(old) {}
    int fd_;
    std::string path_;
    termios old_;
    bool restored_ = false;
    std::string pending_;
};
