// One opened port behind lpt.h: a register port (lpt_ppdev.cpp, lpt_io.cpp, lpt_sim.cpp: they
// know registers only, nothing of frames) or a device that is its own cable (lpt_ftdi.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "lpt.h"

namespace host {

constexpr uint64_t kDelayUnitNs = LPT_DELAY_UNIT_NS;

uint64_t monotonic_ns();

class Cable;
namespace ftdi {
class Device;
}

// An opened device behind a port: claimed at the first lookup, released at exit and on
// signals.
class Device {
public:
    virtual ~Device() = default;  // releases the device unless release() has done so
    // Busy-waits units delay units on the monotonic clock.
    virtual void wait(uint32_t units);
    // The port's clock in microseconds: the monotonic clock.
    virtual uint64_t clock_us();
    // Leaves the lines idle and releases the device (the sim board writes its flash back
    // when its last port goes). Runs once; later calls do nothing and return true. Returns
    // false when the flash file could not be written back (its line is on stderr).
    virtual bool release() noexcept = 0;
    // The same from a signal handler, with the main flow stopped anywhere: only writes to the
    // device and system calls, nothing allocated or freed.
    virtual void release_from_signal() noexcept { release(); }
};

// A register port: the parallel port's data, status and control registers.
class Port : public Device {
public:
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_status() = 0;
    virtual uint8_t read_control() = 0;
    virtual void write_control(uint8_t value) = 0;
};

// What a backend opened: the device, its registers (a register port), its cable.
struct Opened {
    std::unique_ptr<Device> device;
    Port *port = nullptr;              // the registers of a register port
    Cable *cable = nullptr;            // the device's own cable, or own_cable
    std::unique_ptr<Cable> own_cable;  // the parallel cable over a register port
};

// Port lpt (1 or 2) looked up at once as the register port given, with the parallel cable over
// it and lpt as its lookup value: a backend opened without the environment (lpt_sim_open).
// Every port is released first.
void adopt_register_port(uint16_t lpt, std::unique_ptr<Port> port);

// The parallel cable over the register port whose lookup value is base (lpt_cable_parallel.cpp).
std::unique_ptr<Cable> parallel_cable(uint16_t base);
// A register port with the parallel cable over it (nothing when port is null).
Opened with_parallel_cable(std::unique_ptr<Port> port, uint16_t handle);

// A row of the backend table (lpt.cpp): the first word of KAVLO_LPTn ("name" or
// "name:...") and the opener of its device.
using BackendOpen = Opened (*)(uint16_t lpt, const std::string &choice,
                               const struct PortSettings &settings, uint16_t &handle);
// Adds a row before the default (a ppdev path): for a backend that only the programs that
// offer it link (lpt_sim.cpp, at its static initialisation). Returns true.
bool add_backend(const char *name, BackendOpen open);

// "ftdi:sim": the MPSSE model in front of the simulated board, and the board's own port for
// its release; registered where the simulated board is linked (lpt_sim.cpp).
struct ModelOpened {
    std::unique_ptr<ftdi::Device> device;
    std::unique_ptr<Port> board;
};
using FtdiModelOpen = ModelOpened (*)(uint16_t lpt, const struct SimSettings &settings);
bool set_ftdi_model(FtdiModelOpen open);
FtdiModelOpen ftdi_model();

// The simulated board's settings: KAVLO_SIM_FAULT, KAVLO_SIM_FLASH, KAVLO_SIM_ERASE_MS,
// KAVLO_SIM_FLASH_TIMES, KAVLO_SIM_FLASH_RESET, KAVLO_SIM_MODCLK.
struct SimSettings {
    std::string faults;           // the fault list
    std::string flash_file;       // the file that keeps the flash array between runs; "" for none
    bool flash_file_set = false;  // KAVLO_SIM_FLASH is in the environment (also when empty)
    std::string erase_ms;     // the chip's erase time in milliseconds as given; "" for the chip's
    std::string flash_times;  // "typ" or "max" as given; "" for typ
    std::string flash_reset;  // "1" or "0" as given; "" for 1
    std::string modclk;       // the MODCLK pin: "1" high, "0" low as given; "" for high
    std::string usb_round_trip_us;  // ftdi:sim's USB round trip in microseconds; "" for 125
};

// What the environment chooses for the ports: the program's one reading of it.
struct PortSettings {
    std::array<std::string, 2> lpt;  // KAVLO_LPT1, KAVLO_LPT2 as given; "" for the default device
    SimSettings sim;
};

// Reads KAVLO_LPT1, KAVLO_LPT2 and the simulated board's settings. The only reader of the
// environment on kavlo's side; the first lookup of a port calls it, and the openers get the
// values from there.
PortSettings settings_from_environment();

// Each opener prints one line on stderr and returns nullptr when the port cannot be used.
// lpt is 1 or 2, for the messages.
std::unique_ptr<Port> open_ppdev(uint16_t lpt, const std::string &path);
// setting is "io:BASE", BASE in hexadecimal with or without 0x; base receives the I/O base.
std::unique_ptr<Port> open_io(uint16_t lpt, const std::string &setting, uint16_t &base);

// setting is "ftdi" or "ftdi:QUALIFIERS" (lpt_link.h); "ftdi:sim" makes or shares the
// simulated board as open_sim does. The device is its own cable, with no registers.
Opened open_ftdi(uint16_t lpt, const std::string &setting, const SimSettings &sim);

// The lock file that an io: port holds while it is open (another kavlo on the same base is
// refused): kavlo-io-BASE.lock in /run/lock, or in /tmp where /run/lock cannot be written.
std::string io_lock_path(uint16_t base);

// Set by the signal handler; the backends' busy waits end early when it is set.
bool signal_pending();

}  // namespace host
