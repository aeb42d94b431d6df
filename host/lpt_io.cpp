// Backend: direct port I/O with ioperm ("io:0x378"), for root; the fastest path, and the
// only one where the control register read-back senses an external reset.
#include "lpt_port.h"
#include "lpt_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

class IoPort : public Port {
public:
    explicit IoPort(uint16_t base) : base_(base) {}
    // The idle value goes out first: once ioperm() has taken the three ports away, an outb to them
    // would fault the process.
    ~IoPort() override {
        write_control(0x08);
        sys().ioperm(base_, 3, 0);
    }
    void write_data(uint8_t value) override { sys().outb(value, base_); }
    uint8_t read_status() override { return sys().inb(base_ + 1); }
    uint8_t read_control() override { return sys().inb(base_ + 2); }
    void write_control(uint8_t value) override { sys().outb(value, base_ + 2); }

private:
    uint16_t base_;
};

}  // namespace

std::unique_ptr<Port> open_io(uint16_t lpt, const std::string &setting, uint16_t &base) {
    const char *text = setting.c_str() + 3;   // after "io:"
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the radix: "0x378" and "888" name the same port.
    unsigned long value = std::strtoul(text, &end, 0);
    // Refuses an empty number, trailing characters and overflow. The upper limit keeps the control
    // register at base + 2 within 16 bits: 0xFFFD + 2 = 0xFFFF.
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 0x100 || value > 0xFFFD) {
        std::fprintf(stderr, "kavlo: LPT%u: \"%s\" is not a port base (io:0x378; 0x100 to 0xFFFD)\n",
                     lpt, setting.c_str());
        return nullptr;
    }
    if (sys().ioperm(value, 3, 1) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        int error = errno;
        std::fprintf(stderr, "kavlo: LPT%u: ioperm 0x%lX: %s%s\n", lpt, value, std::strerror(error),
                     error == EPERM ? " (direct I/O needs root; a ppdev device such as "
                                      "/dev/parport0 does not)"
                                    : "");
        return nullptr;
    }
    // The range check above guarantees that the cast loses nothing.
    base = static_cast<uint16_t>(value);
    return std::make_unique<IoPort>(base);
}

}  // namespace host
