// The USB debug cable's chip as the link sees it: a byte stream to and from its MPSSE engine.
// Two implementations: libftdi1 for real cables (ftdi_libftdi.cpp) and the MPSSE model in
// front of the simulated board (ftdi_model.cpp, "ftdi:sim"). Both strip the two modem-status
// bytes of every packet, as libftdi does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Board;
}

namespace host::ftdi {

// The chips the cable is built on (0403:6014 FT232H, 0403:6010 FT2232H interface A).
struct VidPid {
    uint16_t vid, pid;
    bool operator==(const VidPid &) const = default;
};
inline const std::vector<VidPid> &known_chips() {
    static const std::vector<VidPid> chips{{0x0403, 0x6014}, {0x0403, 0x6010}};
    return chips;
}

// What KAVLO_LPTn=ftdi[:QUALIFIERS] asks for.
struct Selection {
    bool sim = false;            // "ftdi:sim": the model in front of the simulated board
    std::string serial;          // serial=
    std::string desc;            // desc= (the product string)
    std::optional<VidPid> chip;  // vidpid=VVVV:PPPP
    std::string loc;             // loc=BUS-PORT[.PORT...]
    int interface = 0;           // if=A (0) or B (1)
    uint32_t khz = 1000;         // khz=, the DSCLK rate
};

// Parses "ftdi", "ftdi:sim" or "ftdi:QUALIFIER,..."; nullopt with error set when it cannot
// be one.
std::optional<Selection> parse_selection(const std::string &setting, std::string &error);

// A cable as the enumeration finds it.
struct Found {
    VidPid chip{};
    std::string serial, product, location;
    enum class Use { Free, InUse, NoPermission } use = Use::Free;
};
// The cables that sel accepts (qualifiers that name a cable filter; khz and if do not).
std::vector<Found> find_cables(const Selection &sel, std::string &error);
// The qualifier that picks this cable among others: serial= when it has one, else loc=.
std::string qualifier_of(const Found &found);

// How a transfer's output is cut (Device::transfer): pieces of `out` bytes, each bringing `in`
// answer bytes; out 0: all in one piece.
struct Pieces {
    size_t out = 0, in = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // Sends all of out and reads exactly in_length answer bytes, waiting at most timeout_us
    // on the device's clock for them. With pieces, out is a row of pieces of pieces.out bytes
    // (the last may be shorter), each ending at a command and with its 0x87, and each
    // bringing pieces.in answer bytes, at most half the chip's 1 KiB IN FIFO: each piece goes
    // out whole once the answers before it are read, so that the engine never stalls in the
    // middle of a command and a USB error never cuts one, and the whole row takes one round
    // trip. false on a USB error or when the answers did not all come (error() says which).
    virtual bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                          uint64_t timeout_us, Pieces pieces = {}) = 0;
    // Reads answers that are still due from the last transfer (one that was sent with fewer
    // answers asked than its commands give): at most in_length bytes, waiting at most
    // timeout_us. The bytes read (fewer when the time ran out), or -1 on a USB error.
    virtual long receive(uint8_t *in, size_t in_length, uint64_t timeout_us) = 0;
    // Empties both of the chip's FIFOs.
    virtual bool purge() = 0;
    virtual bool set_bitmode(uint8_t mask, uint8_t mode) = 0;
    // Waits without clocking anything: the board's time for the model, a sleep for a cable.
    virtual void pause_us(uint64_t us) = 0;
    // Microseconds on the device's clock.
    virtual uint64_t clock_us() = 0;
    // The cable is gone (unplugged): nothing will work again.
    virtual bool gone() = 0;
    virtual std::string error() const = 0;
    // Gives the interface back (and the kernel's serial driver); runs once.
    virtual void close() noexcept = 0;
    // For the benchmarks: the model's counters; nullptr for a cable.
    struct Counts {
        uint64_t transfers = 0, round_trips = 0, bytes_out = 0, bytes_in = 0;
    };
    virtual const Counts *counts() const { return nullptr; }
};

// Why an open failed, for the message.
enum class OpenFailure { None, NotFound, Several, NoPermission, InUse, Other };

// Opens the one cable that sel accepts with libftdi1 and claims it. On failure returns
// nullptr with why and a one-line message (without the program's name).
std::unique_ptr<Device> open_cable(const Selection &sel, OpenFailure &why, std::string &message);

// The MPSSE model in front of board, as a cable with the default descriptors. The board's
// fault list may hold the USB faults: usbfail=N (the Nth bulk transfer fails), unplug=N
// (unplugged from the Nth bulk transfer on), shortread (reads bring at most one packet).
// round_trip_us: what a USB round trip costs the model (125 us: one microframe at high
// speed; 1000 us is closer to a busy hub, a virtual machine's USB or a full-speed chip).
std::unique_ptr<Device> open_model(sim::Board &board, uint32_t round_trip_us = 125);

// Where `cmake --install` put the udev rule, for the permission message.
std::string udev_rule_path();

}  // namespace host::ftdi
