// The board's target connector: the lines a debug cable drives and reads, each at its level on
// the connector (true: high) and each change at the board's simulated time. The cables
// (sim/cable/) sit in front of it: the parallel cable maps the port's registers onto these lines,
// the USB cable the MPSSE engine's ADBUS pins. A folder of its own (sim/connector/), so that
// the board (which implements it) and the cables (which drive it) meet here without including
// each other; it uses nothing.
//
//   pin     direction        meaning (Pin: each a line of the connector)
//   Dsclk   cable -> target  BKPT/DSCLK: low asserts BKPT (and is the clock's low phase);
//                            in background mode the target latches DSI on its rising edge
//   Dsi     cable -> target  the data bit clocked in
//   Step    cable -> target  the step line, active low (a GO with it active executes one
//                            instruction)
//   Reset   both             RESET, low asserted: the cable pulls it low, and so does a board
//                            that holds its reset (fault "reset"); read as the line is
//   Dso     target -> cable  the bit of the answer being shifted out
//   Freeze  target -> cable  FREEZE, high in background mode
//   Vdd     target -> cable  target power sense, high when powered
//   Sense   target -> cable  connector sense: tied to ground in the target's plug, so low
//                            when the cable is on a target
#pragma once
#include <cstdint>

namespace sim {

// A pin of the connector (named Pin rather than Line: a line elsewhere is a line of text).
enum class Pin : uint8_t { Dsclk, Dsi, Step, Reset, Dso, Freeze, Vdd, Sense };

// The lines the cable drives, as it drives them. The defaults are the idle state: clock high
// (BKPT negated), DSI low, step and reset released.
struct ConnectorInputs {
    bool dsclk = true;
    bool dsi = false;
    bool step = true;
    bool reset = true;
    bool operator==(const ConnectorInputs &) const = default;
};

// The lines the target drives, and the reset line as it is.
struct ConnectorOutputs {
    bool dso = false;
    bool freeze = false;
    bool vdd = false;
    bool sense = true;
    bool reset = true;
    bool operator==(const ConnectorOutputs &) const = default;
};

// One change of a line, at its simulated time (while the board's line trace is on).
struct LineChange {
    uint64_t time_ns;
    Pin line;
    bool high;
    bool operator==(const LineChange &) const = default;
};

// The connector as a cable model uses it. Time passes only through advance(): a cable charges
// the time of each thing it does, and the target (its CPU included) keeps up with that clock,
// which the connector holds.
class Connector {
public:
    // All the cable's lines at once, at this instant: every change the target sees together
    // (a parallel port's register write moves several lines in one access).
    virtual void drive(const ConnectorInputs &lines) = 0;
    virtual const ConnectorInputs &driven() const = 0;
    // The target's lines now (its CPU first runs up to now).
    virtual ConnectorOutputs sense() = 0;
    // The reset line alone; reading it lets no time pass for the target.
    virtual bool reset_line() const = 0;
    // Lets time pass until the target's line (Dso, Freeze, Vdd or Sense) is at level high, or
    // until until_ns, whichever comes first; the target runs meanwhile and the clock stops at
    // that moment (a line already at the level lets no time pass).
    virtual void await(Pin line, bool high, uint64_t until_ns) = 0;
    void advance(uint64_t ns) { time_ns += ns; }
    uint64_t now_ns() const { return time_ns; }

    uint64_t time_ns = 0;  // the one clock of host and target

protected:
    ~Connector() = default;
};

}  // namespace sim
