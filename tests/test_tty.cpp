// The read-back of a serial device's settings: what the device refused, in words.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <termios.h>

#include "pc_tty.h"

namespace {

// Both speeds are set through the cfset calls, since where termios keeps them is up to the
// platform. The framing flags are or-ed in afterwards, on top of whatever those calls left in
// c_cflag.
termios line(speed_t speed, tcflag_t framing)
{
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
    // Lets googletest show a failing case by its name.
    friend std::ostream& operator<<(std::ostream& o, const RefusalCase& c) { return o << c.name; }
};

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, NamesEachSettingTheDeviceDidNotTake)
{
    EXPECT_EQ(tty_refused(GetParam().wanted, GetParam().got), GetParam().text);
}

// CS7 with PARENB is 7 data bits and even parity; adding PARODD makes it odd, which is all the
// Parity case changes. Equal settings must give an empty string. The lambda turns the case names
// into test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Settings, Refused,
    ::testing::Values(
        RefusalCase{"AllTaken", line(B9600, CS7 | PARENB), line(B9600, CS7 | PARENB), ""},
        RefusalCase{"Speed", line(B38400, CS8), line(B9600, CS8), "refused 38400 baud (it keeps 9600 baud)"},
        RefusalCase{"CharacterSize", line(B9600, CS7 | PARENB), line(B9600, CS8 | PARENB),
                    "refused 7 data bits (it keeps 8 data bits)"},
        RefusalCase{"Parity", line(B9600, CS7 | PARENB), line(B9600, CS7 | PARENB | PARODD),
                    "refused even parity (it keeps odd parity)"},
        RefusalCase{"StopBits", line(B9600, CS8 | CSTOPB), line(B9600, CS8),
                    "refused 2 stop bits (it keeps 1 stop bit)"},
        RefusalCase{"SeveralAtOnce", line(B19200, CS7 | PARENB), line(B9600, CS8),
                    "refused 19200 baud (it keeps 9600 baud), 7 data bits (it keeps 8 data bits), even "
                    "parity (it keeps no parity)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
