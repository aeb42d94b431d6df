// A Linux tty as the line behind one emulated UART: raw, configured from the UART's divisor and
// line control, its DTR/RTS driven from the modem control register. The old settings of the
// device come back when the line is released.
//
// A TtyLock holds the device for the whole run: one descriptor with flock(LOCK_EX) and
// TIOCEXCL, kept across the closes and reopens of the port, so that no other program (another
// miret, a terminal program) can take the port between them. Each Tty works on a duplicate of
// that descriptor.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <termios.h>

class TtyLock {
public:
    // Opens and locks the device, or shares the lock this program already holds on it (two
    // ports may name one device). On failure returns null, says why in `why`, and sets `busy`
    // when another program holds the device.
    static std::shared_ptr<TtyLock> take(const std::string& path, std::string& why, bool& busy);
    ~TtyLock();  // clears TIOCEXCL, closes (which releases the flock)
    TtyLock(const TtyLock&) = delete;
    TtyLock& operator=(const TtyLock&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Prints "miret: <device> <text>" on standard error, once per text for the whole run.
    void report(const std::string& text);

private:
    TtyLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    std::set<std::string> reported_;
};

// Why the device cannot be opened (errno `err`), in words; for missing permission with what
// helps: the group that owns the device, found from its inode.
std::string tty_open_failure(const std::string& path, int err);

// The settings of `wanted` that `got` does not hold (speed, character size, parity, stop bits),
// in words, e.g. "refused 38400 baud (it runs at 9600 baud)"; empty when all were taken.
std::string tty_refused(const termios& wanted, const termios& got);

class Tty {
public:
    // Takes the line of a locked device; on failure returns null and says why in `why`.
    static std::unique_ptr<Tty> open(TtyLock& lock, std::string& why);
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // Speed from the divisor (115200 / divisor, the nearest Linux rate), CS5..CS8, PARENB,
    // PARODD and CSTOPB from the line control value. The settings are read back: one the
    // device refused is reported on standard error.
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
    const std::string& path() const { return lock_.path(); }

private:
    Tty(int fd, TtyLock& lock, const termios& old) : fd_(fd), lock_(lock), old_(old) {}
    int fd_;
    TtyLock& lock_;
    termios old_;
    bool restored_ = false;
    bool pty_ = false;  // a pseudo-terminal: no character framing to check
    std::string pending_;
};
