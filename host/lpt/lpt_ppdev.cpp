// Backend: a parallel port through the kernel's ppdev driver (/dev/parportN).
// Note: PPRCONTROL returns the kernel's copy of the control register, so the reset line
// read-back shows what was written, not an external reset.
#include "lpt_port.h"
#include "program_name.h"
#include "lpt_sys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/parport.h>
#include <linux/ppdev.h>

namespace host {
namespace {

// Drives a parallel port through ppdev ioctls on one file descriptor, and turns a failed open or
// claim into a single stderr line with a hint. open_ppdev opens the device and claims it before it
// builds a PpdevPort, so the register methods work on a claimed descriptor until release. The port
// owns that descriptor from then on, and release, also run by the destructor, gives it back.
class PpdevPort : public Port {
public:
    explicit PpdevPort(int fd) : fd_(fd) {}
    ~PpdevPort() override { release(); }
    void write_data(uint8_t value) override { sys().ioctl(fd_, PPWDATA, &value); }
    uint8_t read_status() override {
        // A failed ioctl is not reported; the caller then reads 0.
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
    bool release() noexcept override {
        // The atomic exchange lets one caller through, so a signal handler and the destructor
        // cannot both close fd_, whose number might by then belong to another file.
        if (released_.exchange(true)) return true;
        // This must precede PPRELEASE, since ppdev refuses register writes on an unclaimed port.
        write_control(0x08);
        sys().ioctl(fd_, PPRELEASE, nullptr);
        sys().close(fd_);
        return true;
    }

private:
    int fd_;
    std::atomic<bool> released_{false};
};

// Who may open the device: its group, from the device itself.
std::string permission_hint(const std::string &path) {
    struct stat st {};
    if (sys().stat(path.c_str(), &st) != 0) return "";
    if (st.st_gid == 0) return " (only root may use it: run as root or give it a group)";
    char buf[1024];
    struct group grp {
    }, *found = nullptr;
    std::string name;
    // A group id without an entry returns 0 but leaves found null, so the hint then shows the
    // number, for example "group 987".
    if (getgrgid_r(st.st_gid, &grp, buf, sizeof buf, &found) == 0 && found)
        name = found->gr_name;
    else
        name = std::to_string(st.st_gid);
    return " (the device belongs to group " + name + ": sudo adduser $USER " + name +
           ", then log in again)";
}

// claiming tells a failed claim from a failed open: EBUSY, ENOTTY and EINVAL get a hint only for
// the claim.
std::string hint_for(uint16_t lpt, const std::string &path, int error, bool claiming) {
    std::string var = "KAVLO_LPT" + std::to_string(lpt);
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return " (is the parport_pc/ppdev module loaded? " + var +
                   " can name another device, io:BASE, sim or ftdi)";
        case EACCES:
        case EPERM:
            return permission_hint(path);
        case EBUSY:
            return claiming ? " (another driver such as lp holds the port)" : "";
        case ENOTTY:
        case EINVAL:
            return claiming
                       ? " (not a ppdev parallel port device; " + var + " names the device to use)"
                       : "";
        default:
            return "";
    }
}

void report(uint16_t lpt, const char *what, const std::string &path, int error, bool claiming) {
    std::fprintf(stderr, "%s: LPT%u: cannot %s %s: %s%s\n", host::program_name(), lpt, what,
                 path.c_str(), std::strerror(error), hint_for(lpt, path, error, claiming).c_str());
}

}  // namespace

std::unique_ptr<Port> open_ppdev(uint16_t lpt, const std::string &path) {
    int fd = sys().open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report(lpt, "open", path, errno, false);
        return nullptr;
    }
    // PPEXCL has to come before PPCLAIM, because ppdev rejects it once the port is claimed.
    if (sys().ioctl(fd, PPEXCL, nullptr) != 0 || sys().ioctl(fd, PPCLAIM, nullptr) != 0) {
        // Saved first because close may overwrite errno.
        int error = errno;
        sys().close(fd);
        report(lpt, "claim", path, error, true);
        return nullptr;
    }
    return std::make_unique<PpdevPort>(fd);
}

}  // namespace host
