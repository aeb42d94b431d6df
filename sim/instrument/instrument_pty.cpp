/*
 * Opens a pseudo-terminal pair, sets its slave side to raw mode at 9600 bit/s and reports the
 * speed later set there. The object holds its own slave descriptor from construction until
 * wait_for_hangup(), which closes it and watches the master for the other holders to leave. After
 * that call slave_bps() has no descriptor to ask and returns 0.
 */
#include "instrument_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error(std::string("cannot get a pseudo-terminal: ") +
                                 std::strerror(errno));
    slave_path_ = ptsname(master_);
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + slave_path_ + ": " + std::strerror(errno));
    // A serial line carries bytes as they are: no echo, no line editing, no CR/LF translation.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    // A pseudo-terminal stores the speed without pacing the bytes by it.
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(slave_, TCSANOW, &t);
}

Pty::~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

unsigned Pty::slave_bps() const {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return 0;
    // The B constants are codes that need not equal the speed, hence the table; a speed not listed
    // gives 0.
    switch (cfgetospeed(&t)) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B150:
            return 150;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;
    }
}

void Pty::wait_for_hangup(int ms) {
    if (slave_ >= 0) {
        ::close(slave_);
        // Keeps the destructor from closing the same descriptor number twice.
        slave_ = -1;
    }
    // No events are requested, since poll reports POLLHUP regardless.
    pollfd p{master_, 0, 0};
    while (ms > 0) {
        // POLLHUP once no process holds the slave open any more.
        if (poll(&p, 1, 50) > 0 && (p.revents & POLLHUP)) return;
        ms -= 50;
    }
}

}  // namespace sim
