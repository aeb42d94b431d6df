// One opened parallel port behind the register operations of lpt.h. The backends
// (lpt_ppdev.cpp, lpt_io.cpp, lpt_sim.cpp) know registers only, nothing of frames.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "lpt.h"

namespace host {

constexpr uint64_t kDelayUnitNs = LPT_DELAY_UNIT_NS;

uint64_t monotonic_ns();

class Port {
public:
    virtual ~Port() = default;   // leaves the lines idle and releases the port
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_status() = 0;
    virtual uint8_t read_control() = 0;
    virtual void write_control(uint8_t value) = 0;
    // Busy-waits units delay units on the monotonic clock.
    virtual void wait(uint32_t units);
    // The port's clock in microseconds: the monotonic clock.
    virtual uint64_t clock_us();
};

// Each opener prints one line on stderr and returns nullptr when the port cannot be used.
// lpt is 1 or 2, for the messages.
std::unique_ptr<Port> open_ppdev(uint16_t lpt, const std::string &path);
// setting is "io:0xBASE"; base receives the I/O base.
std::unique_ptr<Port> open_io(uint16_t lpt, const std::string &setting, uint16_t &base);
std::unique_ptr<Port> open_sim(uint16_t lpt);

// Set by the signal handler; the backends' busy waits end early when it is set.
bool signal_pending();

}  // namespace host
