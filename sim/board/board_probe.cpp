// The test channel of a simulated board: views of its state and its knobs.
#include "board_probe.h"

#include "board_cpu.h"
#include "board_state.h"

namespace sim {

BoardProbe::BoardProbe(Board &board) : s_(board.s_) {}

// The reference is to the live list: clear_log empties it under the caller, so copy what must
// outlast that.
const std::vector<BdmEvent> &BoardProbe::log() const {
    return s_->log;
}
void BoardProbe::clear_log() {
    s_->log.clear();
}

void BoardProbe::set_line_trace(bool on) {
    Board::State &s = *s_;
    // Only the switch from off to on takes the present outputs as the baseline; repeating it while
    // tracing would swallow a change not yet recorded.
    if (on && !s.line_tracing) s.traced_out = s.outputs();
    s.line_tracing = on;
}
const std::vector<LineChange> &BoardProbe::line_trace() const {
    return s_->line_trace;
}
void BoardProbe::clear_line_trace() {
    s_->line_trace.clear();
}

// Includes time spent in a branch to itself, counted as cycles / kCyclesPerInstruction: 600 cycles
// add 100.
uint64_t BoardProbe::instructions() const {
    return s_->core->instructions();
}
uint64_t BoardProbe::watchdog_resets() const {
    return s_->watchdog_resets;
}
uint64_t BoardProbe::frames() const {
    return s_->frames;
}

// Rounded down: 1999 ns gives 1.
uint64_t BoardProbe::now_us() const {
    return s_->time_ns / 1000;
}
uint64_t BoardProbe::now_ns() const {
    return s_->time_ns;
}

const FaultList &BoardProbe::faults() const {
    return s_->faults;
}

void BoardProbe::set_not_ready_polls(uint32_t polls) {
    s_->memory_not_ready = polls;
}
void BoardProbe::set_register_not_ready_polls(uint32_t polls) {
    s_->register_not_ready = polls;
}

// Replaces the previous observer. The board's shared state holds it, so its captures must outlive
// this probe.
void BoardProbe::set_go_observer(std::function<void(Board &)> observer) {
    s_->go_observer = std::move(observer);
}

}  // namespace sim
