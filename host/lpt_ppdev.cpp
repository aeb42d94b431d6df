// Backend: a parallel port through the kernel's ppdev driver (/dev/parportN).
// Note: PPRCONTROL returns the kernel's copy of the control register, so the reset line
// read-back shows what was written, not an external reset.
#include "lpt_port.h"
#include "lpt_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>

namespace host {
namespace {

class PpdevPort : public Port {
public:
    explicit PpdevPort(int fd) : fd_(fd) {}
    // The order matters: ppdev accepts register writes only while the port is claimed, so the idle
    // value is written before PPRELEASE, and the descriptor is closed last.
    ~PpdevPort() override {
        write_control(0x08);
        sys().ioctl(fd_, PPRELEASE, nullptr);
        sys().close(fd_);
    }
    void write_data(uint8_t value) override { sys().ioctl(fd_, PPWDATA, &value); }
    uint8_t read_status() override {
        // Stays 0 when the ioctl fails, so the caller then reads all bits as low.
        unsigned char value = 0;
        sys().ioctl(fd_, PPRSTATUS, &value);
        return value;
    }
    uint8_t read_control() override {
        unsigned char value = 0;
        sys().ioctl(fd_, PPRCONTROL, &value);
        return value;
    }
    void write_control(uint8_t value) override { sys().ioctl(fd_, PPWCONTROL, &value); }

private:
    int fd_;
};

// The same errno means different things at open() and at the claim, so claiming picks the hint:
// ENOTTY from the first ioctl tells of a file that is no ppdev device, while at open() it gets no
// hint.
const char *hint_for(int error, bool claiming) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return " (is the parport_pc/ppdev module loaded? KAVLO_LPTn also takes io:0xBASE or sim)";
    case EACCES:
    case EPERM:
        return " (add the user to the lp group)";
    case EBUSY:
        return claiming ? " (another driver such as lp holds the port)" : "";
    case ENOTTY:
    case EINVAL:
        return claiming ? " (not a ppdev parallel port device)" : "";
    default:
        return "";
    }
}

void report(uint16_t lpt, const char *what, const std::string &path, int error, bool claiming) {
    std::fprintf(stderr, "kavlo: LPT%u: cannot %s %s: %s%s\n", lpt, what, path.c_str(),
                 std::strerror(error), hint_for(error, claiming));
}

}  // namespace

std::unique_ptr<Port> open_ppdev(uint16_t lpt, const std::string &path) {
    int fd = sys().open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report(lpt, "open", path, errno, false);
        return nullptr;
    }
    // PPEXCL has to precede PPCLAIM, since ppdev refuses it on a port already claimed. The ||
    // stops at the first failure, so errno belongs to the call that failed.
    if (sys().ioctl(fd, PPEXCL, nullptr) != 0 || sys().ioctl(fd, PPCLAIM, nullptr) != 0) {
        // close() may overwrite errno, so it is kept for the report.
        int error = errno;
        sys().close(fd);
        report(lpt, "claim", path, error, true);
        return nullptr;
    }
    // From here the port object owns the descriptor and closes it.
    return std::make_unique<PpdevPort>(fd);
}

}  // namespace host
