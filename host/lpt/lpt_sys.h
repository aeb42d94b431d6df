// The system calls behind the real parallel-port backends, behind one seam so that tests
// can see what goes to the device (no parallel port is needed to test the backends).
#pragma once
#include <cstdint>

struct stat;

namespace host {

class SysCalls {
public:
    virtual ~SysCalls() = default;
    // As the C library's: -1 and errno on failure. open creates files with mode 0644.
    virtual int open(const char *path, int flags);
    virtual int ioctl(int fd, unsigned long request, void *arg);
    virtual int close(int fd);
    virtual int stat(const char *path, struct stat *st);
    virtual int flock(int fd, int operation);
    virtual int ioperm(unsigned long from, unsigned long num, int on);
    // Direct port I/O (after a successful ioperm).
    virtual uint8_t inb(uint16_t port);
    virtual void outb(uint8_t value, uint16_t port);
};

// The system calls in use.
SysCalls &sys();
// Replaces them (tests); nullptr puts the real ones back. Returns the previous ones.
SysCalls *set_sys(SysCalls *calls);

}  // namespace host
