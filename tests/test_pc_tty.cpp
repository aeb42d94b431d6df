// The words for a serial device that cannot be used: the settings it refused on read-back,
// and what helps when permission to open it is missing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc_tty.h"

namespace {

// Starts from an all-zero termios, so two results differ only in the speed and framing passed in.
// CREAD and CLOCAL are the same in each and so never count as a refusal.
termios line(speed_t speed, tcflag_t framing) {
    termios t{};
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= framing | CREAD | CLOCAL;
    return t;
}

struct RefusalCase {
    std::string name;
    termios wanted;
    termios got;
    std::string text;
    // googletest prints a parameter through this when a case fails; without it the report would
    // show raw bytes.
    friend std::ostream& operator<<(std::ostream& o, const RefusalCase& c) { return o << c.name; }
};

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, NamesEachSettingTheDeviceDidNotTake) {
    EXPECT_EQ(tty_refused(GetParam().wanted, GetParam().got), GetParam().text);
}

// Each case differs from its wanted line only in what its name says. SeveralAtOnce fixes the order
// too: speed, data bits, parity, joined by commas, while the equal stop bits go unmentioned.
INSTANTIATE_TEST_SUITE_P(
    Settings, Refused,
    ::testing::Values(
        RefusalCase{"AllTaken", line(B9600, CS7 | PARENB), line(B9600, CS7 | PARENB), ""},
        RefusalCase{"Speed", line(B38400, CS8), line(B9600, CS8),
                    "refused 38400 baud (it keeps 9600 baud)"},
        RefusalCase{"CharacterSize", line(B9600, CS7 | PARENB), line(B9600, CS8 | PARENB),
                    "refused 7 data bits (it keeps 8 data bits)"},
        RefusalCase{"Parity", line(B9600, CS7 | PARENB), line(B9600, CS7 | PARENB | PARODD),
                    "refused even parity (it keeps odd parity)"},
        RefusalCase{"StopBits", line(B9600, CS8 | CSTOPB), line(B9600, CS8),
                    "refused 2 stop bits (it keeps 1 stop bit)"},
        RefusalCase{
            "SeveralAtOnce", line(B19200, CS7 | PARENB), line(B9600, CS8),
            "refused 19200 baud (it keeps 9600 baud), 7 data bits (it keeps 8 data bits), even "
            "parity (it keeps no parity)"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenFailure, PermissionHintNamesTheDevicesOwnGroup) {
    // A stand-in for a device node: a file owned by a group that is no fixed "dialout".
    char path[] = "/tmp/miret-tty-XXXXXX";
    // mkstemp writes the final name over the Xs, so path has to be a writable array.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct group* g = getgrgid(getegid());
    // A group id without an entry in the group database is expected as its number.
    std::string group = g ? g->gr_name : std::to_string(getegid());
    // uid -1 leaves the owner alone; the group is set outright because a directory can hand its
    // own group to new files.
    ASSERT_EQ(chown(path, uid_t(-1), getegid()), 0);
    // With 0660 the group may read and write, so joining it is useful advice.
    ASSERT_EQ(chmod(path, 0660), 0);
    EXPECT_EQ(tty_open_failure(path, EACCES),
              std::string(std::strerror(EACCES)) + "; the device belongs to group " + group +
                  ": add the user to it (usermod -aG " + group + " USER) and log in again");
    // With 0600 joining the group would gain nothing, so the text changes.
    ASSERT_EQ(chmod(path, 0600), 0);
    EXPECT_EQ(tty_open_failure(path, EACCES),
              std::string(std::strerror(EACCES)) + "; its group " + group +
                  " may not use it either (mode 600): ask the administrator");
    EXPECT_EQ(tty_open_failure(path, ENOENT), std::strerror(ENOENT));
    unlink(path);
}

}  // namespace
