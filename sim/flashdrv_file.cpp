/*
 * Moves the whole flash array between memory and one image file with raw system calls. load()
 * throws on failure and calls store() to create a missing image. store() may run in a signal
 * handler, so it throws nothing, builds no strings and sends its messages through say().
 */
#include "flashdrv_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// The temporary name is built here so that store() need not allocate. It is made from path_
// because the parameter has already been moved from, so path_ must stay declared before
// temp_path_.
FlashFile::FlashFile(std::string path) : path_(std::move(path)), temp_path_(path_ + ".tmp") {}

void FlashFile::load(std::array<uint8_t, kFlashSize> &flash)
{
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        flash.fill(0xFF);
        store(flash);
        if (::access(path_.c_str(), F_OK) != 0)
            throw std::runtime_error("KAVLO_SIM_FLASH: cannot create " + path_);
        return;
    }
    if (fd < 0)
        throw std::runtime_error("KAVLO_SIM_FLASH: cannot open " + path_ + ": " +
                                 std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != kFlashSize) {
        ::close(fd);
        throw std::runtime_error("KAVLO_SIM_FLASH: " + path_ + " is not a flash image of " +
                                 std::to_string(kFlashSize) + " bytes");
    }
    size_t done = 0;
    while (done < kFlashSize) {
        ssize_t n = ::read(fd, flash.data() + done, kFlashSize - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early, for example because it shrank after the size check.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("KAVLO_SIM_FLASH: cannot read " + path_);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

static void say(const char *a, const char *b)
{
    ssize_t ignored = ::write(2, a, std::strlen(a));
    ignored = ::write(2, b, std::strlen(b));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
}

void FlashFile::store(const std::array<uint8_t, kFlashSize> &flash) const noexcept
{
    int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        say("KAVLO_SIM_FLASH: cannot write ", temp_path_.c_str());
        return;
    }
    size_t done = 0;
    while (done < kFlashSize) {
        ssize_t n = ::write(fd, flash.data() + done, kFlashSize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The rename runs only after a full write and a successful close, so a failure before it
    // leaves the old image in place.
    if (::close(fd) != 0 || done != kFlashSize || ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        ::unlink(temp_path_.c_str());
        say("KAVLO_SIM_FLASH: cannot write ", path_.c_str());
    }
}

}  // namespace sim
