// A Linux tty as the SerialLine behind one emulated UART (pc_serial_line.h): raw, configured
// from the UART's divisor and line control, its DTR/RTS driven from the modem control register.
// The old settings of the device come back when the line is released.
//
// A TtyLock holds the device for the whole run: the UUCP lock file that terminal programs
// share (LCK..ttyS0 in /run/lock or /var/lock, holding the PID as ten ASCII digits and a
// newline), and one descriptor with flock(LOCK_EX) and TIOCEXCL, all kept across the closes and
// reopens of the port, so that no other program (another miret, a terminal program) can take
// the port between them. Each Tty works on a duplicate of that descriptor.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <termios.h>

#include "pc_serial_line.h"

class TtyLock {
public:
    // Opens and locks the device, or shares the lock this program already holds on it (two
    // ports may name one device). On failure returns null, says why in `why`, and sets `busy`
    // when another program holds the device.
    // lock_folder holds the UUCP lock files; empty for /run/lock, then /var/lock. A lock file
    // whose process has ended is stale and removed.
    static std::shared_ptr<TtyLock> take(const std::string& path, const std::string& lock_folder,
                                         std::string& why, bool& busy);
    ~TtyLock();  // clears TIOCEXCL, closes (which releases the flock), removes the lock file
    TtyLock(const TtyLock&) = delete;
    TtyLock& operator=(const TtyLock&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Prints "miret: <device> <text>" on standard error, once per text for the whole run.
    void report(const std::string& text);

private:
    TtyLock(int fd, std::string path, std::string lock_file)
        : fd_(fd), path_(std::move(path)), lock_file_(std::move(lock_file)) {}
    int fd_;
    std::string path_;
    std::string lock_file_;  // the UUCP lock file made for this run; empty when none
    std::set<std::string> reported_;
};

// Why the device cannot be opened (errno `err`), in words; for missing permission with what
// helps: the group that owns the device, found from its inode.
std::string tty_open_failure(const std::string& path, int err);

// The settings of `wanted` that `got` does not hold (speed, character size, parity, stop bits),
// in words, e.g. "refused 38400 baud (it runs at 9600 baud)"; empty when all were taken.
std::string tty_refused(const termios& wanted, const termios& got);

// The name of the UUCP lock file of a device: LCK.. and the path below /dev with each '/' as
// '_' (/dev/ttyS0: LCK..ttyS0, /dev/pts/3: LCK..pts_3).
std::string tty_lock_name(const std::string& path);

class Tty : public SerialLine {
public:
    // Takes the line of a locked device; on failure returns null and says why in `why`.
    static std::unique_ptr<Tty> open(TtyLock& lock, std::string& why);
    ~Tty() override;
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // Speed from the divisor (115200 / divisor, the nearest Linux rate), CS5..CS8, PARENB,
    // PARODD and CSTOPB from the line control value. The settings are read back: one the
    // device refused is reported on standard error.
    void configure(uint16_t divisor, uint8_t lcr) override;
    // DTR from bit 0, RTS from bit 1 of the modem control value (ignored by ptys).
    void set_modem_lines(uint8_t mcr) override;
    // CTS, DSR, RI, DCD as bits 4..7 of the modem status register. A device without modem
    // lines (a pty) reports CTS, DSR and DCD on, as a three-wire cable would look.
    uint8_t modem_status() const override;
    // Sends one byte. Bytes are gathered and handed to the kernel together at flush(), which
    // the machine calls as soon as the driver does anything but feed the transmitter (so a
    // request line goes out in one write instead of one system call per byte).
    void send(uint8_t byte) override;
    void flush() override;
    // Puts the settings found at open back (once).
    void restore() override;
    int fd() const override { return fd_; }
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

// The device of COMn as the UART's connector: locks it at the first open and keeps the lock
// until the machine goes down (see TtyLock), so that the opens and closes in between only take
// and release the line.
class TtyConnector : public SerialConnector {
public:
    // `named` tells that the user chose the device (MIRET_COM<com>); the failure texts say so.
    TtyConnector(int com, std::string device, bool named, std::string lock_folder = {})
        : com_(com),
          device_(std::move(device)),
          named_(named),
          lock_folder_(std::move(lock_folder)) {}
    std::unique_ptr<SerialLine> open(std::string& failure) override;

private:
    int com_;
    std::string device_;
    bool named_;
    std::string lock_folder_;
    std::shared_ptr<TtyLock> lock_;
};
