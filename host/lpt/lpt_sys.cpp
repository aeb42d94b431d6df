/*
 * Passes the calls that the port backends make on to the C library, through one process-wide
 * pointer that sys() dereferences and set_sys() swaps. The swap takes no lock, so it belongs
 * before another thread uses sys(). Without x86 port I/O, ioperm() fails and the register calls
 * touch no hardware.
 */
#include "lpt_sys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HAVE_PORT_IO 1
#endif

namespace host {

int SysCalls::open(const char *path, int flags) {
    return ::open(path, flags, 0644);
}
int SysCalls::ioctl(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}
int SysCalls::close(int fd) {
    return ::close(fd);
}
int SysCalls::stat(const char *path, struct stat *st) {
    return ::stat(path, st);
}
int SysCalls::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

#ifdef HAVE_PORT_IO
int SysCalls::ioperm(unsigned long from, unsigned long num, int on) {
    return ::ioperm(from, num, on);
}
uint8_t SysCalls::inb(uint16_t port) {
    return ::inb(port);
}
void SysCalls::outb(uint8_t value, uint16_t port) {
    ::outb(value, port);
}
#else
int SysCalls::ioperm(unsigned long, unsigned long, int) {
    // open_io() reads errno right after the failure to print the reason.
    errno = ENOSYS;
    return -1;
}
uint8_t SysCalls::inb(uint16_t) {
    return 0xFF;
}
void SysCalls::outb(uint8_t, uint16_t) {}
#endif

namespace {
SysCalls real_calls;
SysCalls *current = &real_calls;
}  // namespace

SysCalls &sys() {
    return *current;
}

SysCalls *set_sys(SysCalls *calls) {
    SysCalls *previous = current;
    // The pointer is never null, so what set_sys() returns can be handed back later to restore it.
    current = calls ? calls : &real_calls;
    return previous;
}

}  // namespace host
