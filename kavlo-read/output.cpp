// Where the file system allows it (O_TMPFILE: ext4, tmpfs, xfs, btrfs), the data go into an
// unnamed file in the target folder, which the kernel removes by itself however the process
// ends; at the commit it is linked under a unique temporary name and renamed over the target.
// Elsewhere a unique temporary file (mkstemp) is used, removed by the destructor or, when
// the process ends by exit() (as after SIGINT or SIGTERM), by an exit handler.
#include "output.h"

#include "srec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlo_read {

namespace {

// The temporary name to remove if the process exits before the commit (one at a time).
char pending_temp[4096];

void remove_pending_temp() {
    remove_unfinished_output();
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileError error(const std::string &what, const std::string &path) {
    return FileError("cannot " + what + " " + path + ": " + std::strerror(errno));
}

mode_t creation_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The name with its symbolic links followed, as far as they lead (a link to a file that is
// not there yet leads to that name); a relative link is taken from the link's folder.
std::string follow_links(const std::string &path) {
    std::string at = path;
    for (int hops = 0; hops < 40; hops++) {
        char target[4096];
        ssize_t n = ::readlink(at.c_str(), target, sizeof target);
        if (n < 0) return at;  // no link (or nothing there): this is the file
        if (size_t(n) == sizeof target) throw FileError("file name too long: " + path);
        std::string next(target, size_t(n));
        at = next[0] == '/' ? next : folder_of(at) + "/" + next;
    }
    errno = ELOOP;
    throw error("write", path);
}

// Opens a character device or a pipe to be written into. A pipe that no process reads would
// block the open for good: it is refused instead.
int open_to_write_into(const std::string &path, bool pipe) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && pipe && errno == ENXIO)
        throw FileError("cannot write " + path +
                        ": no process reads from that pipe; start its reader first");
    if (fd < 0) throw error("write", path);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

void remove_unfinished_output() noexcept {
    if (pending_temp[0] != '\0') ::unlink(pending_temp);
}

OutputFile::OutputFile(std::string path) : path_(follow_links(path)), mode_(creation_mode()) {
    if (path_.size() + 16 >= sizeof pending_temp) throw FileError("file name too long: " + path_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw FileError("cannot write " + path + ": it is a folder");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            fd_ = open_to_write_into(path_, S_ISFIFO(st.st_mode));
            direct_ = true;
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw FileError("cannot write " + path +
                            ": it is no regular file, character device or pipe, and is left "
                            "as it is");
        mode_ = st.st_mode & 07777;
    }
    std::string folder = folder_of(path_);
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw error("write into", folder);

    static bool handler_installed = false;
    if (!handler_installed) {
        std::atexit(remove_pending_temp);
        handler_installed = true;
    }
    std::string temp = path_ + ".XXXXXX";
    fd_ = ::mkstemp(temp.data());
    if (fd_ < 0) throw error("write into", folder);
    temp_ = temp;
    std::strcpy(pending_temp, temp_.c_str());
    ::fchmod(fd_, mode_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        pending_temp[0] = '\0';
    }
}

void OutputFile::write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw error("write", path_);
        done += size_t(n);
    }
}

void OutputFile::commit() {
    SignalsHeld held;
    if (direct_) {
        int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) throw error("write", path_);
        return;
    }
    if (::fsync(fd_) != 0 && errno != EINVAL) throw error("write", path_);
    if (temp_.empty()) {
        // Name the unnamed file: a unique temporary name first, since linkat does not replace.
        std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (unsigned i = 0;; i++) {
            std::string temp =
                path_ + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(i);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = temp;
                std::strcpy(pending_temp, temp_.c_str());
                break;
            }
            if (errno != EEXIST || i == 100) throw error("write", path_);
        }
    }
    ::fchmod(fd_, mode_);  // before the rename: the file appears with its mode
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw error("write", path_);
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw error("write", path_);
    temp_.clear();
    pending_temp[0] = '\0';
}

}  // namespace kavlo_read
