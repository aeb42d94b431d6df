// The register operations of lpt.h: each port's backend is chosen by KAVLO_LPT1/KAVLO_LPT2
// at its first lookup and kept until lpt_release_all. That lookup reads the environment, in
// settings_from_environment, the one place that does, and hands the values to the backend.
//   a path (default /dev/parport0, /dev/parport1)  ppdev device, claimed exclusively
//   io:BASE (hexadecimal, 0x optional)             direct I/O with ioperm (root)
//   sim                                            the simulated board in this process
//   ftdi[:QUALIFIERS]                              the USB debug cable (lpt_link.h)
// A port that cannot be used looks up as 0 once its reason is on stderr; later lookups of
// it return 0 at once, without a second message. The value of a lookup is the I/O base for
// io: ports and the port number (1 or 2) for the others; the register operations take it.
//
// One delay unit is 0.25 us on the monotonic clock; lpt_wait waits on the port it is given
// (the sim board only counts the units).
//
// Release: at exit, and on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ, every open port gets its
// control lines idle (0x08) and is released and closed (the sim board writes its flash back).
// When and how is the process's policy (host/process): every register access and wait acts on
// a noted signal there.
#include "lpt.h"

#include "lpt_cable.h"
#include "lpt_port.h"
#include "process.h"
#include "program_name.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

namespace host {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void Device::wait(uint32_t units) {
    uint64_t end = monotonic_ns() + uint64_t(units) * kDelayUnitNs;
    while (monotonic_ns() < end && !signal_pending()) {
    }
}

uint64_t Device::clock_us() {
    return monotonic_ns() / 1000;
}

namespace {

struct Slot {
    Opened opened;
    uint16_t handle = 0;
    bool looked_up = false;
};
std::array<Slot, 2> slots;

std::atomic<bool> releasing{false};

inline Slot *slot_of(uint16_t base) {
    process::check_signal();
    for (Slot &slot : slots)
        if (slot.opened.device && slot.handle == base) return &slot;
    return nullptr;
}

inline Port *port_of(uint16_t base) {
    Slot *slot = slot_of(base);
    return slot ? slot->opened.port : nullptr;
}

// The backends, by the first word of KAVLO_LPTn ("ftdi" or "ftdi:...", "io:BASE", and those
// that the program links, as "sim"); a ppdev path takes anything else.
struct Backend {
    const char *name;
    BackendOpen open;
};

Opened open_ftdi_backend(uint16_t lpt, const std::string &choice, const PortSettings &settings,
                         uint16_t &) {
    return open_ftdi(lpt, choice, settings.sim);
}

Opened open_io_backend(uint16_t lpt, const std::string &choice, const PortSettings &,
                       uint16_t &handle) {
    auto port = open_io(lpt, choice, handle);
    return with_parallel_cable(std::move(port), handle);
}

Opened open_ppdev_backend(uint16_t lpt, const std::string &choice, const PortSettings &,
                          uint16_t &handle) {
    return with_parallel_cable(open_ppdev(lpt, choice), handle);
}

struct Table {
    std::array<Backend, 8> rows{{{"ftdi", open_ftdi_backend}, {"io", open_io_backend}}};
    size_t count = 2;
    FtdiModelOpen ftdi_model = nullptr;
};

Table &table() {
    static Table t;
    return t;
}

bool chooses(const Backend &backend, const std::string &choice) {
    std::string name = backend.name;
    return choice == name || choice.rfind(name + ":", 0) == 0;
}

Opened open_port(uint16_t lpt, uint16_t &handle) {
    PortSettings settings = settings_from_environment();
    std::string choice = settings.lpt[lpt - 1];
    if (choice.empty()) choice = "/dev/parport" + std::to_string(lpt - 1);
    handle = lpt;
    const Table &t = table();
    for (size_t i = 0; i < t.count; i++)
        if (chooses(t.rows[i], choice)) return t.rows[i].open(lpt, choice, settings, handle);
    return open_ppdev_backend(lpt, choice, settings, handle);
}

// From a second signal's handler: every open port released at once.
void release_from_signal() {
    for (Slot &slot : slots)
        if (Device *device = slot.opened.device.get()) device->release_from_signal();
}

}  // namespace

Opened with_parallel_cable(std::unique_ptr<Port> port, uint16_t handle) {
    Opened opened;
    if (!port) return opened;
    opened.port = port.get();
    opened.own_cable = parallel_cable(handle);
    opened.cable = opened.own_cable.get();
    opened.device = std::move(port);
    return opened;
}

bool add_backend(const char *name, BackendOpen open) {
    Table &t = table();
    if (t.count < t.rows.size()) t.rows[t.count++] = {name, open};
    return true;
}

bool set_ftdi_model(FtdiModelOpen open) {
    table().ftdi_model = open;
    return true;
}

FtdiModelOpen ftdi_model() {
    return table().ftdi_model;
}

bool signal_pending() {
    return process::signal_pending();
}

PortSettings settings_from_environment() {
    auto env = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    PortSettings settings;
    settings.lpt[0] = env("KAVLO_LPT1");
    settings.lpt[1] = env("KAVLO_LPT2");
    settings.sim.faults = env("KAVLO_SIM_FAULT");
    settings.sim.flash_file = env("KAVLO_SIM_FLASH");
    settings.sim.flash_file_set = std::getenv("KAVLO_SIM_FLASH") != nullptr;
    settings.sim.erase_ms = env("KAVLO_SIM_ERASE_MS");
    settings.sim.flash_times = env("KAVLO_SIM_FLASH_TIMES");
    settings.sim.flash_reset = env("KAVLO_SIM_FLASH_RESET");
    settings.sim.modclk = env("KAVLO_SIM_MODCLK");
    settings.sim.usb_round_trip_us = env("KAVLO_SIM_USB_ROUND_TRIP_US");
    return settings;
}

}  // namespace host

using namespace host;

void host::adopt_register_port(uint16_t lpt, std::unique_ptr<Port> port) {
    Slot &slot = slots[(lpt - 1) & 1];
    slot.looked_up = true;
    slot.handle = lpt;
    slot.opened = with_parallel_cable(std::move(port), lpt);
    if (slot.opened.device)
        process::on_device_open({lpt_release_all, release_from_signal, LPT_EXIT_FLASH_FILE});
}

uint16_t lpt_base(uint16_t port) {
    if (port < 1 || port > 2) return 0;
    Slot &slot = slots[port - 1];
    if (!slot.looked_up) {
        slot.looked_up = true;
        slot.opened = open_port(port, slot.handle);
        if (slot.opened.device)
            process::on_device_open({lpt_release_all, release_from_signal, LPT_EXIT_FLASH_FILE});
    }
    if (!slot.opened.device) return 0;
    return slot.handle;
}

void lpt_write_data(uint16_t base, uint8_t value) {
    if (Port *p = port_of(base)) p->write_data(value);
}

uint8_t lpt_read_status(uint16_t base) {
    Port *p = port_of(base);
    return p ? p->read_status() : 0;
}

uint8_t lpt_read_control(uint16_t base) {
    Port *p = port_of(base);
    return p ? p->read_control() : 0;
}

void lpt_write_control(uint16_t base, uint8_t value) {
    if (Port *p = port_of(base)) p->write_control(value);
}

void lpt_wait(uint16_t base, uint32_t units) {
    if (Slot *slot = slot_of(base)) {
        slot->opened.device->wait(units);
    } else {
        uint64_t end = monotonic_ns() + uint64_t(units) * kDelayUnitNs;
        while (monotonic_ns() < end && !signal_pending()) {
        }
    }
    process::check_signal();
}

uint64_t lpt_clock_us(uint16_t base) {
    Slot *slot = slot_of(base);
    return slot ? slot->opened.device->clock_us() : monotonic_ns() / 1000;
}

host::Cable *lpt_cable(uint16_t lpt) {
    if (lpt < 1 || lpt > 2) return nullptr;
    process::check_signal();
    return slots[lpt - 1].opened.cable;
}

bool lpt_release_all() {
    if (releasing.exchange(true)) return true;
    bool written = true;
    for (Slot &slot : slots) {
        if (slot.opened.device && !slot.opened.device->release()) written = false;
        // Out of the slot before it is destroyed: a signal handler sees only live ports.
        Opened gone = std::move(slot.opened);
        slot.opened = {};
        gone = {};
        slot.looked_up = false;
        slot.handle = 0;
    }
    releasing.store(false);
    return written;
}

void lpt_on_signal_exit(bool (*report)(int sig), void (*cleanup)()) {
    process::on_signal_exit(report, cleanup);
}

const char *lpt_describe(uint16_t lpt) {
    static std::string text;
    std::string choice = settings_from_environment().lpt[(lpt - 1) & 1];
    if (choice == "ftdi" || choice.rfind("ftdi:", 0) == 0)
        text = "the USB debug cable LPT" + std::to_string(lpt) + " (" + choice + ")";
    else
        text = "the parallel port";
    return text.c_str();
}
