#include "pc_tty.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

std::string tty_open_failure(const std::string& path, int err) {
    std::string why = std::strerror(err);
    if (err != EACCES && err != EPERM) return why;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return why;
    std::string group = std::to_string(st.st_gid);
    if (const struct group* g = getgrgid(st.st_gid)) group = g->gr_name;
    if (!(st.st_mode & S_IRGRP) || !(st.st_mode & S_IWGRP))
        return why + "; its group " + group + " may not use it either (mode " +
               std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
               std::to_string(st.st_mode & 7) + "): ask the administrator";
    return why + "; the device belongs to group " + group + ": add the user to it (usermod -aG " +
           group + " USER) and log in again";
}

std::string tty_lock_name(const std::string& path) {
    std::string name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    if (name.find('/') != std::string::npos && path.rfind("/dev/", 0) != 0)
        name = name.substr(name.rfind('/') + 1);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

namespace {

// The PID in a UUCP lock file: ten ASCII digits and a newline (leading blanks allowed, as
// some programs write it with %10d); -1 when the file holds no PID that way.
long lock_holder(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : -1;
}

// The name of a running process, "" when it cannot be read.
std::string process_name(long pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (!f) return {};
    char name[64] = {};
    if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
    std::fclose(f);
    std::string s = name;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

bool folder_exists(const std::string& folder) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the UUCP lock file of `path` in the lock folder: `made` receives the file this run
// made (empty where no folder can be written: the flock and TIOCEXCL still hold the device).
// False, with `why`, when a live process holds it.
bool take_uucp_lock(const std::string& path, const std::string& lock_folder, std::string& made,
                    std::string& why) {
    std::vector<std::string> folders;
    if (!lock_folder.empty())
        folders.push_back(lock_folder);
    else
        for (const char* f : {"/run/lock", "/var/lock"})
            if (folder_exists(f)) folders.push_back(f);
    const std::string name = tty_lock_name(path);
    // A lock held in any of the folders counts (/var/lock is often /run/lock itself).
    for (const std::string& folder : folders) {
        const std::string file = folder + "/" + name;
        long pid = lock_holder(file);
        if (pid == 0) continue;
        if (pid > 0 && pid != long(getpid()) && kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(file.c_str());  // stale: its process has ended
            continue;
        }
        if (pid == long(getpid())) continue;
        std::string holder = pid > 0 ? "process " + std::to_string(pid) : "another program";
        if (std::string comm = pid > 0 ? process_name(pid) : ""; !comm.empty())
            holder += " (" + comm + ")";
        why = holder + " holds its lock file " + file;
        return false;
    }
    // Made under a name of its own, then linked: the lock appears whole or not at all.
    for (const std::string& folder : folders) {
        const std::string file = folder + "/" + name;
        const std::string temp = folder + "/LTMP." + std::to_string(getpid());
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) continue;  // this folder cannot be written: try the next
        char text[16];
        int len = std::snprintf(text, sizeof text, "%10ld\n", long(getpid()));
        bool written = ::write(fd, text, std::size_t(len)) == len;
        ::close(fd);
        bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
        int err = errno;
        ::unlink(temp.c_str());
        if (linked) {
            made = file;
            return true;
        }
        if (written && err == EEXIST) {  // another program took it just now
            long pid = lock_holder(file);
            why = (pid > 0 ? "process " + std::to_string(pid) : std::string("another program")) +
                  " holds its lock file " + file;
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<TtyLock> TtyLock::take(const std::string& path, const std::string& lock_folder,
                                       std::string& why, bool& busy) {
    busy = false;
    // The locks this program holds, by device inode. Only the machine's port accesses call
    // this, one at a time.
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<TtyLock>> held;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        if (auto it = held.find({st.st_dev, st.st_ino}); it != held.end())
            if (auto lock = it->second.lock()) return lock;
    std::string lock_file;
    if (stat(path.c_str(), &st) == 0 && !take_uucp_lock(path, lock_folder, lock_file, why)) {
        busy = true;
        return nullptr;
    }
    auto drop_lock_file = [&] {
        if (!lock_file.empty()) ::unlink(lock_file.c_str());
    };
    // O_NONBLOCK so that a port without carrier does not hold the open; Tty::open clears it.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        busy = errno == EBUSY;  // TIOCEXCL of another program
        why = busy ? "another program is using it" : tty_open_failure(path, errno);
        drop_lock_file();
        return nullptr;
    }
    if (!isatty(fd)) {
        why = "not a terminal device";
        ::close(fd);
        drop_lock_file();
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        why = busy ? "another program is using it"
                   : std::string("cannot lock it: ") + std::strerror(errno);
        ::close(fd);
        drop_lock_file();
        return nullptr;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        why = std::string("cannot open it exclusively: ") + std::strerror(errno);
        ::close(fd);
        drop_lock_file();
        return nullptr;
    }
    std::shared_ptr<TtyLock> lock(new TtyLock(fd, path, lock_file));
    if (fstat(fd, &st) == 0) held[{st.st_dev, st.st_ino}] = lock;
    return lock;
}

TtyLock::~TtyLock() {
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    // Only a lock file that still names this process is ours to remove.
    if (!lock_file_.empty() && lock_holder(lock_file_) == long(getpid()))
        ::unlink(lock_file_.c_str());
}

void TtyLock::report(const std::string& text) {
    if (reported_.insert(text).second)
        std::fprintf(stderr, "miret: %s %s\n", path_.c_str(), text.c_str());
}

std::unique_ptr<Tty> Tty::open(TtyLock& lock, std::string& why) {
    int fd = fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    termios old{};
    if (tcgetattr(fd, &old) != 0) {
        why = std::string("cannot read its settings: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    termios raw = old;
    raw.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CREAD | CLOCAL;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    termios got{};
    if (tcsetattr(fd, TCSANOW, &raw) != 0 || tcgetattr(fd, &got) != 0) {
        why = std::string("cannot set raw mode: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if ((got.c_lflag & (ICANON | ECHO | ISIG)) || (got.c_oflag & OPOST)) {
        why = "refused raw mode";
        tcsetattr(fd, TCSANOW, &old);
        ::close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = std::string("cannot switch to blocking reads: ") + std::strerror(errno);
        tcsetattr(fd, TCSANOW, &old);
        ::close(fd);
        return nullptr;
    }
    tcflush(fd, TCIFLUSH);
    auto tty = std::unique_ptr<Tty>(new Tty(fd, lock, old));
    struct stat st {};
    // Unix98 pseudo-terminal slaves have the major numbers 136 to 143.
    tty->pty_ = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    return tty;
}

Tty::~Tty() {
    restore();
    ::close(fd_);
}

void Tty::restore() {
    flush();
    if (restored_) return;
    restored_ = true;
    tcsetattr(fd_, TCSADRAIN, &old_);
}

namespace {

struct Rate {
    unsigned bps;
    speed_t code;
};
constexpr Rate rates[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

speed_t speed_for_divisor(uint16_t divisor) {
    if (divisor == 0) divisor = 1;
    double bps = 115200.0 / divisor;
    const Rate* best = &rates[0];
    for (const Rate& r : rates)
        if (std::abs(r.bps - bps) < std::abs(best->bps - bps)) best = &r;
    return best->code;
}

std::string bps_of(speed_t code) {
    for (const Rate& r : rates)
        if (r.code == code) return std::to_string(r.bps) + " baud";
    return "an unknown speed";
}

int data_bits(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

const char* parity(tcflag_t cflag) {
    if (!(cflag & PARENB)) return "no parity";
    return (cflag & PARODD) ? "odd parity" : "even parity";
}

const char* stop_bits(tcflag_t cflag) {
    return (cflag & CSTOPB) ? "2 stop bits" : "1 stop bit";
}

}  // namespace

std::string tty_refused(const termios& wanted, const termios& got) {
    std::string out;
    auto add = [&](const std::string& want, const std::string& has) {
        out += (out.empty() ? "refused " : ", ") + want + " (it keeps " + has + ")";
    };
    if (cfgetospeed(&got) != cfgetospeed(&wanted) || cfgetispeed(&got) != cfgetispeed(&wanted))
        add(bps_of(cfgetospeed(&wanted)), bps_of(cfgetospeed(&got)));
    if (data_bits(got.c_cflag) != data_bits(wanted.c_cflag))
        add(std::to_string(data_bits(wanted.c_cflag)) + " data bits",
            std::to_string(data_bits(got.c_cflag)) + " data bits");
    if (std::strcmp(parity(got.c_cflag), parity(wanted.c_cflag)) != 0)
        add(parity(wanted.c_cflag), parity(got.c_cflag));
    if ((got.c_cflag & CSTOPB) != (wanted.c_cflag & CSTOPB))
        add(stop_bits(wanted.c_cflag), stop_bits(got.c_cflag));
    return out;
}

void Tty::configure(uint16_t divisor, uint8_t lcr) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        lock_.report(std::string("cannot read its settings: ") + std::strerror(errno));
        return;
    }
    speed_t speed = speed_for_divisor(divisor);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= sizes[lcr & 0x03];
    if (lcr & 0x04) t.c_cflag |= CSTOPB;
    if (lcr & 0x08) {
        t.c_cflag |= PARENB;
        if (!(lcr & 0x10)) t.c_cflag |= PARODD;
    }
    // tcsetattr succeeds when the device took any one of the settings, and some drivers fail
    // it for settings they already hold: only reading them back shows what was refused (an
    // adapter without 38400 baud, a UART without 5 data bits).
    int set = tcsetattr(fd_, TCSADRAIN, &t);
    int set_errno = errno;
    termios got{};
    if (tcgetattr(fd_, &got) != 0) {
        lock_.report(std::string("cannot read its settings back: ") + std::strerror(errno));
        return;
    }
    if (pty_) {
        // A pseudo-terminal frames no characters: Linux keeps it at 8 data bits without
        // parity whatever is asked. Only its speed means something (to the program behind it).
        got.c_cflag = (got.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) |
                      (t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB));
    }
    std::string refused = tty_refused(t, got);
    if (!refused.empty())
        lock_.report(refused +
                     (set != 0 ? std::string(": ") + std::strerror(set_errno) : std::string()));
}

void Tty::set_modem_lines(uint8_t mcr) {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return;  // no modem lines (a pty)
    lines &= ~(TIOCM_DTR | TIOCM_RTS);
    if (mcr & 0x01) lines |= TIOCM_DTR;
    if (mcr & 0x02) lines |= TIOCM_RTS;
    if (ioctl(fd_, TIOCMSET, &lines) != 0)
        lock_.report(std::string("refused to set DTR and RTS: ") + std::strerror(errno));
}

uint8_t Tty::modem_status() const {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return 0x10 | 0x20 | 0x80;
    uint8_t msr = 0;
    if (lines & TIOCM_CTS) msr |= 0x10;
    if (lines & TIOCM_DSR) msr |= 0x20;
    if (lines & TIOCM_RI) msr |= 0x40;
    if (lines & TIOCM_CD) msr |= 0x80;
    return msr;
}

void Tty::send(uint8_t byte) {
    pending_.push_back(char(byte));
    if (pending_.size() >= 256) flush();
}

void Tty::flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;  // a signal is acted on at the next halt, outside the port lock
        } else {
            break;  // the line is gone (device unplugged): the bytes are lost as on a dead wire
        }
    }
    pending_.clear();
}

std::unique_ptr<SerialLine> TtyConnector::open(std::string& failure) {
    std::string why;
    bool busy = false;
    if (!lock_) lock_ = TtyLock::take(device_, lock_folder_, why, busy);
    std::unique_ptr<Tty> tty;
    if (lock_) tty = Tty::open(*lock_, why);
    if (tty) return tty;
    std::string var = "MIRET_COM" + std::to_string(com_);
    std::string port =
        "COM" + std::to_string(com_) + " (" + device_ + (named_ ? ", from " + var : "") + ")";
    if (busy)
        failure = port + " is busy: " + why;
    else
        failure = "cannot open " + port + ": " + why +
                  (named_ ? "" : "; set " + var + " to use another device");
    return nullptr;
}
