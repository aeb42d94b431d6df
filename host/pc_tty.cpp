/*
 * Drives a terminal device through termios and modem-line ioctls for an emulated UART. Opening
 * saves the device's settings and makes it raw; later calls change only speed, framing, DTR and
 * RTS. Output gathers in pending_ until a flush writes it, and the destructor flushes and restores
 * the saved settings before it closes the descriptor.
 */
#include "pc_tty.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>


std::unique_ptr<Tty> Tty::open(const std::string& path, std::string& why)
{
    // O_NONBLOCK so that a port without carrier does not hold the open; cleared right after.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        if (errno == EACCES)
            why += " (the user needs to be in the device's group, usually dialout)";
        return nullptr;
    }
    termios old{};
    if (!isatty(fd) || tcgetattr(fd, &old) != 0) {
        why = "not a terminal device";
        ::close(fd);
        return nullptr;
    }
    termios raw = old;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL makes the driver ignore carrier, so a three-wire cable works once the descriptor
    // blocks again.
    raw.c_cflag |= CREAD | CLOCAL;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        why = std::string("cannot set raw mode: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Blocking mode matters to flush(): on a full output buffer write() then waits, where
    // O_NONBLOCK would fail with EAGAIN and the remaining bytes would be dropped.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    tcflush(fd, TCIFLUSH);
    return std::unique_ptr<Tty>(new Tty(fd, path, old));
}

Tty::~Tty()
{
    restore();
    ::close(fd_);
}

void Tty::restore()
{
    // Gathered bytes must reach the kernel before the settings change; TCSADRAIN below then lets
    // them leave at the speed they were meant for.
    flush();
    if (restored_)
        return;
    restored_ = true;
    tcsetattr(fd_, TCSADRAIN, &old_);
}

namespace {

struct Rate {
    unsigned bps;
    speed_t code;
};
constexpr Rate rates[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},   {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

speed_t speed_for_divisor(uint16_t divisor)
{
    // Zero would divide by zero below; it counts as 1, which gives 115200.
    if (divisor == 0)
        divisor = 1;
    double bps = 115200.0 / divisor;
    const Rate* best = &rates[0];
    // The nearest rate wins, and a tie keeps the lower one. Divisor 1047 gives about 110.03 and so
    // B110; divisor 5 gives 23040, which becomes B19200.
    for (const Rate& r : rates)
        if (std::abs(r.bps - bps) < std::abs(best->bps - bps))
            best = &r;
    return best->code;
}

}  // namespace

void Tty::configure(uint16_t divisor, uint8_t lcr)
{
    termios t{};
    if (tcgetattr(fd_, &t) != 0)
        return;
    speed_t speed = speed_for_divisor(divisor);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= sizes[lcr & 0x03];
    if (lcr & 0x04)
        t.c_cflag |= CSTOPB;
    // Bit 3 turns parity on and bit 4 makes it even. For example, 0x1A selects seven data bits,
    // even parity and one stop bit.
    if (lcr & 0x08) {
        t.c_cflag |= PARENB;
        if (!(lcr & 0x10))
            t.c_cflag |= PARODD;
    }
    tcsetattr(fd_, TCSADRAIN, &t);
}

void Tty::set_modem_lines(uint8_t mcr)
{
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        return;
    // Only DTR and RTS are replaced; the other lines go back as they were read.
    lines &= ~(TIOCM_DTR | TIOCM_RTS);
    if (mcr & 0x01)
        lines |= TIOCM_DTR;
    if (mcr & 0x02)
        lines |= TIOCM_RTS;
    ioctl(fd_, TIOCMSET, &lines);
}

uint8_t Tty::modem_status() const
{
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        return 0x10 | 0x20 | 0x80;
    uint8_t msr = 0;
    if (lines & TIOCM_CTS)
        msr |= 0x10;
    if (lines & TIOCM_DSR)
        msr |= 0x20;
    if (lines & TIOCM_RI)
        msr |= 0x40;
    if (lines & TIOCM_CD)
        msr |= 0x80;
    return msr;
}

void Tty::send(uint8_t byte)
{
    pending_.push_back(char(byte));
    if (pending_.size() >= 256)
        flush();
}

void Tty::flush()
{
    // write() may take only part of the bytes, so `done` marks where the next call resumes.
    std::size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;  // a signal is acted on at the next halt, outside the port lock
        } else {
            break;  // the line is gone (device unplugged): the bytes are lost as on a dead wire
        }
    }
    pending_.clear();
}
