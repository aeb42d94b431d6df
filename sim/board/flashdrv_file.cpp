#include "flashdrv_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's symbolic links

std::string reason(int error) {
    return std::strerror(error);
}

// The path with its symbolic links followed to the file they end at, which need not exist
// yet (a link may point to the image that this run creates).
std::string follow_links(const std::string &path) {
    std::string p = path;
    for (int hops = 0;; hops++) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == kMaxLinks)
            throw std::runtime_error("KAVLO_SIM_FLASH: " + path + ": " + reason(ELOOP));
        char buf[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
            throw std::runtime_error("KAVLO_SIM_FLASH: cannot follow the link " + p + ": " +
                                     reason(n < 0 ? errno : ENAMETOOLONG));
        std::string link(buf, static_cast<size_t>(n));
        if (link[0] != '/') {
            size_t slash = p.rfind('/');
            link = (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + link;
        }
        p = link;
    }
}

// Lines on stderr from a signal handler: write(2) only.
void say(const char *a, const char *b, const char *c, const char *d, const char *e) {
    const char *name = program_invocation_short_name;
    for (const char *s : {name, ": ", a, b, c, d, e, "\n"}) {
        ssize_t ignored = ::write(2, s, std::strlen(s));
        (void)ignored;
    }
}

}  // namespace

FlashFile::FlashFile(std::string path) : path_(std::move(path)) {}

FlashFile::~FlashFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

int FlashFile::write_temp(const std::array<uint8_t, kFlashSize> &flash, int &error) noexcept {
    // A free name: the last three digits counted up in place (no allocation here).
    int fd = -1;
    size_t digits = temp_.size() - 3;
    for (int n = 0; n < 1000; n++) {
        temp_[digits] = static_cast<char>('0' + n / 100);
        temp_[digits + 1] = static_cast<char>('0' + n / 10 % 10);
        temp_[digits + 2] = static_cast<char>('0' + n % 10);
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        error = errno;
        return -1;
    }
    size_t done = 0;
    while (done < kFlashSize) {
        ssize_t n = ::write(fd, flash.data() + done, kFlashSize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == kFlashSize && ::fsync(fd) != 0)
        error = errno;
    else if (done == kFlashSize)
        return fd;
    ::close(fd);
    ::unlink(temp_.c_str());
    return -1;
}

// Creates the missing file erased, complete from the start: written under a temporary name,
// locked, then linked to its name (which fails if another run created it meanwhile: false,
// and the caller opens that one).
bool FlashFile::create_erased(std::array<uint8_t, kFlashSize> &flash) {
    SignalsHeld held;  // from the temporary file's creation to its removal
    flash.fill(0xFF);
    int error = 0;
    int fd = write_temp(flash, error);
    if (fd < 0)
        throw std::runtime_error("KAVLO_SIM_FLASH: cannot create " + target_ + ": " +
                                 reason(error));
    ::flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else has it open
    int linked = ::link(temp_.c_str(), target_.c_str());
    if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP))  // a file system without links
        linked = ::rename(temp_.c_str(), target_.c_str());
    error = errno;
    ::unlink(temp_.c_str());
    if (linked != 0) {
        ::close(fd);
        if (error == EEXIST) return false;
        throw std::runtime_error("KAVLO_SIM_FLASH: cannot create " + target_ + ": " +
                                 reason(error));
    }
    lock_fd_ = fd;
    return true;
}

void FlashFile::load(std::array<uint8_t, kFlashSize> &flash) {
    target_ = follow_links(path_);
    temp_ = target_ + ".tmp-" + std::to_string(::getpid()) + "-000";
    // A run that ends renames a new file over the old one: a file opened just before that is
    // no longer the one at the path once its lock is had. Then the path is opened again.
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (!create_erased(flash)) continue;
            remove_stale_temps();
            return;
        }
        if (fd < 0)
            throw std::runtime_error("KAVLO_SIM_FLASH: cannot open " + target_ + ": " +
                                     reason(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw std::runtime_error("KAVLO_SIM_FLASH: " + target_ +
                                         " is in use by another run: wait for it to end, or "
                                         "give this run a file of its own");
            throw std::runtime_error("KAVLO_SIM_FLASH: cannot lock " + target_ + ": " +
                                     reason(error));
        }
        struct stat held {
        }, now{};
        if (::fstat(fd, &held) != 0 || ::stat(target_.c_str(), &now) != 0 ||
            held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
            ::close(fd);
            continue;
        }
        if (S_ISDIR(held.st_mode)) {
            ::close(fd);
            throw std::runtime_error("KAVLO_SIM_FLASH: " + target_ +
                                     " is a folder: name a file in it (for example " + target_ +
                                     "/flash.bin)");
        }
        if (!S_ISREG(held.st_mode) || held.st_size != kFlashSize) {
            ::close(fd);
            throw std::runtime_error("KAVLO_SIM_FLASH: " + target_ + " is not a flash image of " +
                                     std::to_string(kFlashSize) + " bytes");
        }
        size_t done = 0;
        while (done < kFlashSize) {
            ssize_t n = ::read(fd, flash.data() + done, kFlashSize - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int error = n < 0 ? errno : EIO;
                ::close(fd);
                throw std::runtime_error("KAVLO_SIM_FLASH: cannot read " + target_ + ": " +
                                         reason(error));
            }
            done += static_cast<size_t>(n);
        }
        lock_fd_ = fd;
        remove_stale_temps();
        return;
    }
    throw std::runtime_error("KAVLO_SIM_FLASH: " + target_ + " keeps being replaced");
}

// TARGET.tmp-PID-NNN of another process that no longer exists: a run ended by SIGKILL during
// a write-back (nothing can catch that). A PID that runs (or that belongs to another user's
// process) keeps its file: a run still creating the image may own it.
void FlashFile::remove_stale_temps() {
    size_t slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string prefix = target_.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::string removed;
    int count = 0;
    while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = name.substr(prefix.size());  // PID-NNN
        size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() != dash + 4 ||
            rest.find_first_not_of("0123456789", 0) != dash ||
            rest.find_first_not_of("0123456789", dash + 1) != std::string::npos)
            continue;
        long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid() || pid > INT_MAX) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string path = (slash == std::string::npos ? "" : folder) + name;
        if (::unlink(path.c_str()) != 0) continue;
        removed += (count++ ? ", " : "") + path;
    }
    ::closedir(dir);
    if (count)
        std::fprintf(stderr, "%s: KAVLO_SIM_FLASH: removed %s, left behind by %s that %s ended\n",
                     program_invocation_short_name, removed.c_str(), count == 1 ? "a run" : "runs",
                     count == 1 ? "has" : "have");
}

bool FlashFile::store(const std::array<uint8_t, kFlashSize> &flash) noexcept {
    if (temp_.empty()) return true;  // never loaded: nothing of the file's to write back
    SignalsHeld held;                // from the temporary file's creation to its rename
    int error = 0;
    int fd = write_temp(flash, error);
    if (fd >= 0) {
        struct stat st {};
        if (lock_fd_ >= 0 && ::fstat(lock_fd_, &st) == 0) ::fchmod(fd, st.st_mode & 07777);
        ::flock(fd, LOCK_EX | LOCK_NB);  // the lock goes with the file to its name
        if (::rename(temp_.c_str(), target_.c_str()) == 0) {
            if (lock_fd_ >= 0) ::close(lock_fd_);
            lock_fd_ = fd;
            return true;
        }
        error = errno;
        ::close(fd);
        ::unlink(temp_.c_str());
    }
    say("KAVLO_SIM_FLASH: cannot write back ", target_.c_str(), ": ", strerrordesc_np(error),
        " (the file keeps what it held before this run)");
    return false;
}

}  // namespace sim
