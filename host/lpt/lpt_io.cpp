// Backend: direct port I/O with ioperm ("io:378", "io:0x378"), for root; the fastest path,
// and the only one where the control register read-back senses an external reset.
//
// The kernel does not keep two programs off one I/O base (as ppdev's PPEXCL does for a
// device), so the port holds a lock of its own: a flock on a file named after the base.
#include "lpt_port.h"
#include "program_name.h"
#include "lpt_sys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace host {
namespace {

class IoPort : public Port {
public:
    IoPort(uint16_t base, int lock_fd) : base_(base), lock_fd_(lock_fd) {}
    ~IoPort() override { release(); }
    void write_data(uint8_t value) override { sys().outb(value, base_); }
    uint8_t read_status() override { return sys().inb(base_ + 1); }
    uint8_t read_control() override { return sys().inb(base_ + 2); }
    void write_control(uint8_t value) override { sys().outb(value, base_ + 2); }
    bool release() noexcept override {
        if (released_.exchange(true)) return true;
        write_control(0x08);
        sys().ioperm(base_, 3, 0);
        sys().close(lock_fd_);
        return true;
    }

private:
    uint16_t base_;
    int lock_fd_;
    std::atomic<bool> released_{false};
};

// A port base in hexadecimal, with or without 0x, as port addresses are always written.
bool parse_base(const char *text, unsigned long &value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    if (*text == '\0') return false;
    value = 0;
    for (; *text; text++) {
        int digit;
        if (*text >= '0' && *text <= '9')
            digit = *text - '0';
        else if (*text >= 'a' && *text <= 'f')
            digit = *text - 'a' + 10;
        else if (*text >= 'A' && *text <= 'F')
            digit = *text - 'A' + 10;
        else
            return false;
        value = value * 16 + unsigned(digit);
        if (value > 0xFFFF) return false;
    }
    return value >= 0x100 && value <= 0xFFFD;
}

// Opens and locks the base's lock file; -1 (after its line on stderr) when it cannot be
// had. An existing file is opened without O_CREAT, which a sticky /tmp may refuse for a file
// of another user.
int lock_base(uint16_t lpt, uint16_t base) {
    std::string path = io_lock_path(base);
    int fd = sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = sys().open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: LPT%u: cannot open the lock file %s: %s\n", host::program_name(),
                     lpt, path.c_str(), std::strerror(errno));
        return -1;
    }
    if (sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        sys().close(fd);
        if (error == EWOULDBLOCK)
            std::fprintf(stderr, "%s: LPT%u: port 0x%X is busy: another program holds %s\n",
                         host::program_name(), lpt, base, path.c_str());
        else
            std::fprintf(stderr, "%s: LPT%u: cannot lock %s: %s\n", host::program_name(), lpt,
                         path.c_str(), std::strerror(error));
        return -1;
    }
    return fd;
}

}  // namespace

std::string io_lock_path(uint16_t base) {
    const char *dir = ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    char name[64];
    std::snprintf(name, sizeof name, "%s/kavlo-io-%04X.lock", dir, base);
    return name;
}

std::unique_ptr<Port> open_io(uint16_t lpt, const std::string &setting, uint16_t &base) {
    unsigned long value = 0;
    if (!parse_base(setting.c_str() + 3, value)) {  // after "io:"
        std::fprintf(stderr,
                     "%s: LPT%u: \"%s\" is not a port base: KAVLO_LPT%u=io:BASE takes it in "
                     "hexadecimal, 0x100 to 0xFFFD (io:378 or io:0x378)\n",
                     host::program_name(), lpt, setting.c_str(), lpt);
        return nullptr;
    }
    int lock_fd = lock_base(lpt, static_cast<uint16_t>(value));
    if (lock_fd < 0) return nullptr;
    if (sys().ioperm(value, 3, 1) != 0) {
        int error = errno;
        sys().close(lock_fd);
        std::fprintf(stderr, "%s: LPT%u: ioperm 0x%lX: %s%s\n", host::program_name(), lpt, value,
                     std::strerror(error),
                     error == EPERM ? " (direct I/O needs root; a ppdev device such as "
                                      "/dev/parport0 does not)"
                                    : "");
        return nullptr;
    }
    base = static_cast<uint16_t>(value);
    return std::make_unique<IoPort>(base, lock_fd);
}

}  // namespace host
