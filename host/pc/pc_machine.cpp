// The emulated PC as miret runs on it: the bus with a Linux tty behind each UART (pc_bus.h,
// pc_tty.h), the receive thread that turns bytes from the ttys into interrupts (pc_receive.h),
// the BIOS data (pc_bios.h), a millisecond clock from program start, the keyboard
// (pc_keyboard.h) under pc.h's pc_kbhit and pc_getch, and the termination signals, which it
// hands to the process's signal and exit policy (host/process) with the machine's release.
//
// This file is the top of host/pc: it may use every part of the folder, host/process and the
// C++ and POSIX libraries; nothing in the folder uses it, and the modules above (miret's) see
// only pc.h.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "pc.h"
#include "pc_bios.h"
#include "pc_bus.h"
#include "pc_keyboard.h"
#include "pc_receive.h"
#include "pc_tty.h"
#include "process.h"

namespace {

class Machine {
public:
    Machine(const pc_serial_devices& chosen, const std::string& lock_folder)
        : devices_(devices_of(chosen)),
          equipment_(bios_equipment(devices_)),
          bus_(connectors(chosen, lock_folder), bios_vectors()),
          receiver_(bus_),
          start_(std::chrono::steady_clock::now()) {}

    Bus& bus() { return bus_; }
    uint16_t equipment() const { return equipment_; }
    std::string device(int com) const {
        return com >= 1 && com <= 4 ? devices_[com - 1] : "/dev/ttyS" + std::to_string(com - 1);
    }
    int32_t clock_ms() const {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        // An int32_t holds about 24.8 days of milliseconds.
        return int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

private:
    static pc_serial_devices devices_of(const pc_serial_devices& chosen) {
        pc_serial_devices devices;
        for (int i = 0; i < 4; ++i)
            devices[i] = chosen[i].empty() ? "/dev/ttyS" + std::to_string(i) : chosen[i];
        return devices;
    }
    std::array<std::unique_ptr<SerialConnector>, 4> connectors(
        const pc_serial_devices& chosen, const std::string& lock_folder) const {
        std::array<std::unique_ptr<SerialConnector>, 4> list;
        for (int i = 0; i < 4; ++i)
            list[i] =
                std::make_unique<TtyConnector>(i + 1, devices_[i], !chosen[i].empty(), lock_folder);
        return list;
    }

    pc_serial_devices devices_;
    uint16_t equipment_;
    Bus bus_;
    Receiver receiver_;  // after the bus, so that it stops before the bus goes
    std::chrono::steady_clock::time_point start_;
};

std::unique_ptr<Machine> machine;
std::thread::id main_thread;

Machine& m() {
    // A first access without pc_init() brings up the default machine. After pc_shutdown() it would
    // build another, so exit handlers that use the machine have to run before that.
    if (!machine) pc_init();
    return *machine;
}

// Ends the program by the process's policy (the program's report, the machine's release, exit
// with 128 + signal) when a termination signal has come in. Called on the main thread only, at
// the points where the main code waits and holds no lock of the machine: halt, keyboard test,
// clock read.
void check_signal() {
    if (host::process::signal_pending() && std::this_thread::get_id() == main_thread)
        host::process::check_signal();
}

bool release_machine() {
    pc_shutdown();
    return true;
}

// From the handler of a second signal: the terminal's own settings back (async-signal-safe);
// the ttys close with the process.
void release_from_signal() {
    pc_keyboard_restore();
}

}  // namespace

std::string pc_serial_device(int com) {
    return m().device(com);
}

void pc_init(const pc_serial_devices& chosen, const std::string& lock_folder) {
    if (machine) return;
    main_thread = std::this_thread::get_id();
    // The handlers and the release at exit come first: a signal at any moment after the
    // terminal has gone into key mode ends the program through the release, which restores it.
    host::process::also_catch(SIGQUIT);
    host::process::on_device_open({release_machine, release_from_signal, 0});
    machine = std::make_unique<Machine>(chosen, lock_folder);
    pc_keyboard_init();
}

void pc_on_signal_exit(bool (*report)(int sig)) {
    host::process::on_signal_exit(report, nullptr);
}

void pc_shutdown() {
    // A repeated call does nothing: the pointer is already empty and key mode is already off.
    machine.reset();
    pc_keyboard_restore();
}

uint8_t pc_inb(uint16_t port) {
    return m().bus().inb(port);
}
void pc_outb(uint16_t port, uint8_t value) {
    m().bus().outb(port, value);
}
pc_handler pc_getvect(uint16_t vector) {
    return m().bus().getvect(vector);
}
void pc_setvect(uint16_t vector, pc_handler handler) {
    m().bus().setvect(vector, handler);
}
void pc_disable() {
    m().bus().disable();
}
void pc_enable() {
    m().bus().enable();
}
uint16_t pc_equipment() {
    return m().equipment();
}
std::string pc_port_failure(int com) {
    return m().bus().port_failure(com);
}

void pc_bios_serial_init(uint8_t port, uint8_t params) {
    // BIOS ports count from 0 and the bus counts from COM1, so 0 to 3 become 1 to 4; a higher
    // number is ignored.
    if (port > 3) return;
    uint16_t divisor;
    uint8_t lcr;
    bios_serial_params(params, divisor, lcr);
    m().bus().program(port + 1, divisor, lcr);
}

bool pc_kbhit() {
    check_signal();
    return pc_keyboard_hit();
}

int pc_getch() {
    return pc_keyboard_get();
}

int32_t pc_clock_ms() {
    check_signal();
    return m().clock_ms();
}

void pc_halt() {
    check_signal();
    m().bus().halt(std::chrono::milliseconds(1));
}
