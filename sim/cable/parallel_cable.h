// The parallel-port debug cable: the port's registers in front of the board's connector lines.
// It uses the connector only; whoever drives a board builds one in front of its connector (the
// sim port backend, host/lpt/lpt_sim.cpp, beside the board it makes).
//
// Which register bit is which line (the values the host's interface driver reads and writes):
//   status bit 7  cable present (1): the connector sense, low on a target
//   status bit 6  target power (1)            status bit 5  DSO, inverted by the cable
//   status bit 3  FREEZE (1 in background mode)
//   status bits 0-2 read 1 (unconnected inputs), bit 4 reads 0
//   control bit 0 BKPT/DSCLK asserted (1: the line low)
//   control bit 1 reset asserted (1: the line pulled low); read back from the line itself
//   control bit 2 DSI                          control bit 3 step line, active when 0
//   data register: recorded, no line
// The cable asserts BKPT towards the target while the host asserts reset, as well as while it
// asserts the clock line, so that every reset pulse enables background mode at its release
// (bkpt_at_reset; a cable without that logic is the board's fault "nobdm", which the backend
// reads when it builds the cable).
//
// Simulated time: every register access costs 1 us (as on an ISA port), every delay unit
// 0.25 us. A status read samples the lines at the start of its access, a control write
// changes them at its end. (Inline, and a template on the connector: it is the board's hot path,
// some 70 accesses per frame; in front of a board, ParallelCable<sim::BoardConnector> calls the
// board's final operations directly.)
#pragma once
#include "connector.h"

#include <cstdint>
#include <vector>

namespace sim {

// The cable's lines as the parallel port's registers show them.
namespace pin {
// Status register (read).
constexpr uint8_t kUnconnected = 0x07;  // bits 0-2: unconnected inputs, read 1
constexpr uint8_t kFreeze = 0x08;       // ERROR: FREEZE, 1 in background mode
constexpr uint8_t kDsoInverted = 0x20;  // PAPER END: DSO, inverted by the cable
constexpr uint8_t kPower = 0x40;        // ACK: target power
constexpr uint8_t kCable = 0x80;        // BUSY, inverted by the port: cable present
// Control register (written, and read back).
constexpr uint8_t kBkpt = 0x01;          // BKPT/DSCLK asserted
constexpr uint8_t kReset = 0x02;         // reset asserted (also read back from the line)
constexpr uint8_t kDsi = 0x04;           // DSI, the bit clocked in
constexpr uint8_t kStepInactive = 0x08;  // step line, active when 0
}  // namespace pin

constexpr uint32_t kAccessNs = 1000;    // simulated cost of one port register access
constexpr uint32_t kDelayUnitNs = 250;  // one delay unit

// Counts of port accesses by kind.
struct PortCounts {
    uint64_t data_writes = 0;
    uint64_t status_reads = 0;
    uint64_t control_reads = 0;
    uint64_t control_writes = 0;
    uint64_t delay_units = 0;
    uint64_t frames = 0;  // complete 17-bit frames the target received (the board counts them)
};

// One port access, as recorded while tracing is on.
struct PortAccess {
    enum class Kind : uint8_t { DataWrite, StatusRead, ControlRead, ControlWrite, Wait };
    Kind kind;
    uint32_t value;  // byte written or read; delay units for Wait
    bool operator==(const PortAccess &) const = default;
};

// Target: the connector, or a class that implements it with final operations (the board's
// BoardConnector: the calls then need no virtual dispatch).
template <class Target = Connector>
class ParallelCable {
public:
    ParallelCable(Target &target, bool bkpt_at_reset);

    // The port's registers.
    void write_data(uint8_t value);
    uint8_t read_status();
    uint8_t read_control();
    void write_control(uint8_t value);
    void wait(uint32_t units);

    uint8_t control() const { return control_; }  // last value written to the control register
    uint8_t data() const { return data_; }        // last value written to the data register
    // The lines a control register value drives.
    ConnectorInputs lines(uint8_t control) const;

    PortCounts &counts() { return counts_; }
    void set_trace(bool on) { tracing_ = on; }
    const std::vector<PortAccess> &trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }

private:
    void access(PortAccess::Kind kind, uint32_t value);
    // Out of the register methods' way: they stay small enough to inline where tracing is off.
    [[gnu::noinline, gnu::cold]] void record(PortAccess::Kind kind, uint32_t value);

    Target &target_;
    bool bkpt_at_reset_;
    uint8_t control_ = pin::kStepInactive;  // idle: clock, reset and step released
    uint8_t data_ = 0;
    PortCounts counts_;
    bool tracing_ = false;
    std::vector<PortAccess> trace_;
};

template <class Target>
inline ParallelCable<Target>::ParallelCable(Target &target, bool bkpt_at_reset)
    : target_(target), bkpt_at_reset_(bkpt_at_reset) {}

template <class Target>
void ParallelCable<Target>::record(PortAccess::Kind kind, uint32_t value) {
    trace_.push_back({kind, value});
}

template <class Target>
inline void ParallelCable<Target>::access(PortAccess::Kind kind, uint32_t value) {
    target_.advance(kAccessNs);
    if (tracing_) [[unlikely]]
        record(kind, value);
}

template <class Target>
inline ConnectorInputs ParallelCable<Target>::lines(uint8_t control) const {
    bool reset = control & pin::kReset;
    ConnectorInputs in;
    in.dsclk = !((control & pin::kBkpt) || (reset && bkpt_at_reset_));
    in.dsi = control & pin::kDsi;
    in.step = control & pin::kStepInactive;
    in.reset = !reset;
    return in;
}

template <class Target>
inline void ParallelCable<Target>::write_data(uint8_t value) {
    counts_.data_writes++;
    access(PortAccess::Kind::DataWrite, value);
    data_ = value;
}

template <class Target>
inline uint8_t ParallelCable<Target>::read_status() {
    counts_.status_reads++;
    ConnectorOutputs out = target_.sense();
    uint8_t value = pin::kUnconnected;
    if (!out.sense) value |= pin::kCable;
    if (out.vdd) value |= pin::kPower;
    if (out.freeze) value |= pin::kFreeze;
    if (!out.dso) value |= pin::kDsoInverted;
    access(PortAccess::Kind::StatusRead, value);
    return value;
}

template <class Target>
inline uint8_t ParallelCable<Target>::read_control() {
    counts_.control_reads++;
    uint8_t value = control_ & ~pin::kReset;
    if (!target_.reset_line()) value |= pin::kReset;
    access(PortAccess::Kind::ControlRead, value);
    return value;
}

template <class Target>
inline void ParallelCable<Target>::write_control(uint8_t value) {
    counts_.control_writes++;
    access(PortAccess::Kind::ControlWrite, value);
    control_ = value;
    target_.drive(lines(value));
}

template <class Target>
inline void ParallelCable<Target>::wait(uint32_t units) {
    counts_.delay_units += units;
    target_.advance(uint64_t(units) * kDelayUnitNs);
    if (tracing_) [[unlikely]]
        record(PortAccess::Kind::Wait, units);
}

}  // namespace sim
