// The board's pins and run state: what each port register access does to the target.
#include "board_state.h"

namespace sim {

// The state is shared by copies of the board. Flash starts erased, and without a "notready" fault
// memory answers with no extra polls.
Board::Board(const std::string &faults) : s_(std::make_shared<State>(faults)) {
    s_->flash.fill(0xFF);
    s_->memory_not_ready = s_->faults.number("notready").value_or(0);
}

// ---- port registers ----

void Board::State::access(PortAccess::Kind kind, uint32_t value) {
    time_ns += kAccessNs;
    if (tracing) trace.push_back({kind, value});
}

void Board::write_data(uint8_t value) {
    s_->counts.data_writes++;
    s_->access(PortAccess::Kind::DataWrite, value);
    s_->data = value;
}

uint8_t Board::read_status() {
    State &s = *s_;
    s.counts.status_reads++;
    // The count is tested before it is lowered: with 2, two reads still show the target running
    // and the third enters background mode and already reports FREEZE.
    if (s.run == RunState::Running && s.freeze_after) {
        if (*s.freeze_after == 0) s.enter_background();
        else --*s.freeze_after;
    }
    // A powered, running target with its cable gives 0xC7 and one in background mode 0xCF, each
    // plus 0x20 while DSO is low.
    uint8_t value = 0x07;                       // unconnected inputs read 1
    if (!s.no_cable) {
        value |= 0x80;                          // BUSY, inverted by the port: cable present
        if (s.powered()) {
            value |= 0x40;                      // ACK: target power
            if (s.run == RunState::Background) value |= 0x08;  // ERROR: FREEZE
        }
    }
    if (!s.dso()) value |= 0x20;                // PAPER END: DSO inverted by the cable
    s.access(PortAccess::Kind::StatusRead, value);
    return value;
}

uint8_t Board::read_control() {
    State &s = *s_;
    s.counts.control_reads++;
    uint8_t value = s.control;
    if (s.reset_held && s.powered()) value |= 0x02;
    s.access(PortAccess::Kind::ControlRead, value);
    return value;
}

void Board::write_control(uint8_t value) {
    State &s = *s_;
    s.counts.control_writes++;
    s.access(PortAccess::Kind::ControlWrite, value);
    uint8_t before = s.control;
    // Stored before the power check, so an unpowered board still remembers its line levels for the
    // next edge comparison.
    s.control = value;
    // Copies share one state, so the pointer is renewed on each write to name the copy in use.
    s.owner = this;   // the board a resumed firmware is given
    if (!s.powered()) return;

    bool bkpt = value & 0x01, was_bkpt = before & 0x01;
    // Reset overrides the other lines: while bit 1 is set, no clock edge or breakpoint request is
    // acted on.
    if (value & 0x02) {
        if (s.run != RunState::Reset) s.enter_reset();
        return;
    }
    // No return here, so writing 0x01 after 0x03 passes from reset through running into background
    // mode within one write.
    if (s.run == RunState::Reset) {
        s.leave_reset();
        was_bkpt = false;
    }
    if (s.run == RunState::Running) {
        if (bkpt && !s.no_freeze) s.enter_background();
    } else if (s.run == RunState::Background && was_bkpt && !bkpt) {
        // Only a 1 to 0 change of bit 0 clocks a bit. DSI and the step line are taken from the
        // releasing write itself: 0x0C passes DSI 1 without a step, 0x04 passes DSI 1 with one.
        s.clock_released(value & 0x04, !(value & 0x08));
    }
}

void Board::wait(uint32_t units) {
    s_->counts.delay_units += units;
    // Widened before multiplying, because 32 bits would overflow above 17,179,869 units.
    s_->time_ns += uint64_t(units) * kDelayUnitNs;
    if (s_->tracing) s_->trace.push_back({PortAccess::Kind::Wait, units});
}

// ---- run state ----

void Board::State::enter_reset() {
    // Besides the reset values, this drops queued answers and a half-received frame, so none of it
    // leaks into the next session. The data and address registers keep their contents.
    run = RunState::Reset;
    freeze_after.reset();
    answers.clear();
    bits_in = 0;
    operands_needed = 0;
    iram_enabled = false;
    iram_bar = 0;
    iram_mcr = 0;
    cpu.sr = 0x2700;
    cpu.vbr = 0;
}

void Board::State::leave_reset() {
    uint32_t ssp = 0, pc = 0;
    read(0, 4, ssp);
    read(4, 4, pc);
    // Both copies of the stack pointer are set because SR was left at 0x2700, supervisor state,
    // where a[7] is the SSP.
    cpu.ssp = cpu.a[7] = ssp;
    cpu.pc = pc;
    run = RunState::Running;
    freeze_after.reset();
}

void Board::State::enter_background() {
    run = RunState::Background;
    freeze_after.reset();
    answers.clear();
    // Preloads the answer that the first frame shifts out, since answers run one frame late.
    out = {kComplete, true};
    bits_in = 0;
    shift_in = 0;
    operands_needed = 0;
}

// GO has been received: the target leaves background mode.
void Board::State::resume(bool step) {
    run = RunState::Running;
    answers.clear();
    operands_needed = 0;
    // A step ignores the count the firmware returns and ends in background mode regardless.
    if (step) {
        if (firmware) firmware->resume(*owner);
        else cpu.pc += 2;
        enter_background();
        return;
    }
    // An empty count means running until BKPT or reset; 0 stops the target here, before the next
    // status read.
    freeze_after = firmware ? firmware->resume(*owner) : std::nullopt;
    if (freeze_after && *freeze_after == 0) enter_background();
}

// ---- public state ----

Cpu &Board::cpu() { return s_->cpu; }
bool Board::in_background() const { return s_->run == RunState::Background; }
bool Board::powered() const { return s_->powered(); }
bool Board::in_reset() const { return s_->run == RunState::Reset; }
uint8_t Board::control() const { return s_->control; }
uint8_t Board::data() const { return s_->data; }

bool Board::read8(uint32_t adr, uint8_t &value) { return s_->read8(adr, value); }
bool Board::write8(uint32_t adr, uint8_t value) { return s_->write8(adr, value); }
std::array<uint8_t, kFlashSize> &Board::flash() { return s_->flash; }
bool Board::iram_enabled() const { return s_->iram_enabled; }
// A register value of 0x1000 puts the window at 0x100000.
uint32_t Board::iram_base() const { return uint32_t(s_->iram_bar) << 8; }
std::array<uint8_t, kIramSize> &Board::iram() { return s_->iram; }

void Board::set_firmware(Firmware *firmware) { s_->firmware = firmware; }

bool Board::has_fault(const std::string &name) const { return s_->faults.has(name); }
std::optional<std::string> Board::fault_value(const std::string &name) const {
    return s_->faults.value(name);
}
std::optional<uint32_t> Board::fault_number(const std::string &name) const {
    return s_->faults.number(name);
}

// Replaces the count taken from the "notready" fault at construction.
void Board::set_not_ready_polls(uint32_t polls) { s_->memory_not_ready = polls; }
void Board::set_register_not_ready_polls(uint32_t polls) { s_->register_not_ready = polls; }

// Rounds down: three delay units, 750 ns, still read as 0.
uint64_t Board::now_us() const { return s_->time_ns / 1000; }

const PortCounts &Board::counts() const { return s_->counts; }
void Board::reset_counts() { s_->counts = {}; }
const std::vector<BdmEvent> &Board::log() const { return s_->log; }
void Board::clear_log() { s_->log.clear(); }

// Switching tracing off keeps what was recorded; only clear_trace empties it.
void Board::set_trace(bool on) { s_->tracing = on; }
const std::vector<PortAccess> &Board::trace() const { return s_->trace; }
void Board::clear_trace() { s_->trace.clear(); }

}  // namespace sim
