// The board's pins and run state: what each port register access does to the target.
#include "board_state.h"
#include "board_cpu.h"

namespace sim {

namespace {

FlashChipFaults chip_faults(const FaultList &faults) {
    FlashChipFaults f;
    f.top_boot = faults.has("drvstart");  // a board fitted with the other part
    f.erase_fails = faults.has("erase");
    f.stuck = faults.number("stuck");
    f.no_dq5 = faults.has("nodq5");
    return f;
}

}  // namespace

Board::State::State(const BoardConfig &config)
    : config(config),
      faults(config.faults),
      no_cable(faults.has("nocable")),
      no_power(no_cable || faults.has("nopower")),
      no_freeze(faults.has("nofreeze")),
      reset_held(faults.has("reset")),
      no_bdm(faults.has("nobdm")),
      chip(config.flash_times, chip_faults(faults)) {
    if (this->config.clock_hz == 0) this->config.clock_hz = kDefaultClockHz;
    memory_not_ready = faults.number("notready").value_or(0);
    if (!config.flash_file.empty()) {
        flash_file = std::make_unique<FlashFile>(config.flash_file);
        flash_file->load(chip.array());
    }
    // Powered on: running, with background mode enabled, as a board whose code waits in a
    // loop after a reset through the cable; the host's reset pulses give it its real state.
    bdm_enabled = !no_bdm && !no_freeze;
    core = std::make_unique<Core>(*this);
    core->idle();
}

Board::State::~State() = default;

Board::Board(const BoardConfig &config) : s_(std::make_shared<State>(config)) {}

Board::Board(const std::string &faults) : Board(BoardConfig{faults, "", {}, kDefaultClockHz}) {}

bool Board::store_flash() noexcept {
    return !s_->flash_file || s_->flash_file->store(s_->chip.array());
}

// ---- port registers ----

void Board::State::access(PortAccess::Kind kind, uint32_t value) {
    time_ns += kAccessNs;
    if (tracing) trace.push_back({kind, value});
}

// The target's code runs as far as the clock has come; FREEZE rises when it has stopped.
void Board::State::catch_up() {
    if (run != RunState::Running) return;
    core->advance(time_ns);
    auto stopped = core->stopped_at();
    if (!stopped || time_ns < *stopped) return;
    if (core->stopped_halted()) {
        run = RunState::Halted;
    } else {
        core->store_registers();
        // Fault "buffer=N": the length a start command announces reads N, as if the driver
        // had been built with that buffer.
        if (go_d0 == 1 && faults.has("buffer")) cpu.d[1] = faults.number("buffer").value_or(0);
        enter_background();
    }
}

void Board::write_data(uint8_t value) {
    s_->counts.data_writes++;
    s_->access(PortAccess::Kind::DataWrite, value);
    s_->data = value;
}

uint8_t Board::read_status() {
    State &s = *s_;
    s.counts.status_reads++;
    s.catch_up();
    uint8_t value = pin::kUnconnected;
    if (!s.no_cable) {
        value |= pin::kCable;
        if (s.powered()) {
            value |= pin::kPower;
            if (s.run == RunState::Background) value |= pin::kFreeze;
        }
    }
    if (!s.dso()) value |= pin::kDsoInverted;
    s.access(PortAccess::Kind::StatusRead, value);
    return value;
}

uint8_t Board::read_control() {
    State &s = *s_;
    s.counts.control_reads++;
    uint8_t value = s.control;
    if (s.reset_held && s.powered()) value |= pin::kReset;
    s.access(PortAccess::Kind::ControlRead, value);
    return value;
}

void Board::write_control(uint8_t value) {
    State &s = *s_;
    s.counts.control_writes++;
    s.access(PortAccess::Kind::ControlWrite, value);
    s.catch_up();
    uint8_t before = s.control;
    s.control = value;
    s.owner = this;
    if (!s.powered()) return;

    // BKPT as the target sees it: the clock line, or the cable's logic during reset.
    bool reset = value & pin::kReset, was_reset = before & pin::kReset;
    bool bkpt = (value & pin::kBkpt) || (reset && !s.no_bdm);
    bool was_bkpt = (before & pin::kBkpt) || (was_reset && !s.no_bdm);
    if (reset) {
        if (s.run != RunState::Reset) s.enter_reset();
        return;
    }
    if (s.run == RunState::Reset) {
        s.leave_reset(was_bkpt);
        if (s.run == RunState::Running && bkpt && s.bdm_enabled && !s.no_freeze)
            s.enter_background();
        return;
    }
    if (s.run == RunState::Running && bkpt && !s.no_freeze) {
        if (s.bdm_enabled) {
            s.core->store_registers();
            s.enter_background();
        } else if (!was_bkpt) {
            s.core->breakpoint();  // on its falling edge only
            s.catch_up();
        }
    } else if (s.run == RunState::Background && was_bkpt && !bkpt && (before & pin::kBkpt)) {
        s.clock_released(value & pin::kDsi, !(value & pin::kStepInactive));
    }
}

void Board::wait(uint32_t units) {
    s_->counts.delay_units += units;
    s_->time_ns += uint64_t(units) * kDelayUnitNs;
    if (s_->tracing) s_->trace.push_back({PortAccess::Kind::Wait, units});
}

// ---- run state ----

void Board::State::enter_reset() {
    run = RunState::Reset;
    answers.clear();
    bits_in = 0;
    operands_needed = 0;
    iram_bar = 0x0001;
    iram_bar_written = false;
    iram_mcr = 0;
    cpu.sr = 0x2700;
    cpu.vbr = 0;
    core->map_memory();
    if (config.flash_reset) chip.reset(time_ns);
}

// Reset released: background mode is enabled if BKPT was asserted at this moment; the reset
// exception loads SSP and PC, and the core runs.
void Board::State::leave_reset(bool bkpt) {
    bdm_enabled = bkpt && !no_bdm && !no_freeze;
    go_d0 = 0;
    if (!core->reset_vectors()) {  // the vector fetch failed: double bus fault
        if (bdm_enabled)
            enter_background();
        else
            run = RunState::Halted;
        return;
    }
    run = RunState::Running;
    core->go(time_ns, false);
}

void Board::State::enter_background() {
    run = RunState::Background;
    answers.clear();
    out = {kComplete, true};
    out_ignores_word = false;
    bits_in = 0;
    shift_in = 0;
    operands_needed = 0;
}

// GO has been received: the target leaves background mode.
void Board::State::resume(bool step) {
    answers.clear();
    operands_needed = 0;
    if (go_observer) go_observer(*owner);
    go_d0 = cpu.d[0];
    for (const Written &w : {ram_written, iram_written})
        if (w.any()) core->forget_code(w.from, w.to);
    run = RunState::Running;
    core->go(time_ns, step);  // also looks for exits in the written ranges
    ram_written = {};
    iram_written = {};
    if (step) {
        core->store_registers();
        if (core->stopped_halted())
            run = RunState::Halted;
        else
            enter_background();
        return;
    }
    catch_up();
}

// ---- public state ----

Cpu &Board::cpu() {
    return s_->cpu;
}
bool Board::in_background() const {
    return s_->run == RunState::Background;
}
bool Board::powered() const {
    return s_->powered();
}
bool Board::in_reset() const {
    return s_->run == RunState::Reset;
}
uint8_t Board::control() const {
    return s_->control;
}
uint8_t Board::data() const {
    return s_->data;
}

bool Board::read8(uint32_t adr, uint8_t &value) {
    uint32_t v = 0;
    if (!s_->read(adr, 1, v, s_->time_ns)) return false;
    value = uint8_t(v);
    return true;
}
bool Board::write8(uint32_t adr, uint8_t value) {
    return s_->write(adr, 1, value, s_->time_ns);
}
bool Board::read16(uint32_t adr, uint16_t &value) {
    uint32_t v = 0;
    if (!s_->read(adr, 2, v, s_->time_ns)) return false;
    value = uint16_t(v);
    return true;
}
bool Board::write16(uint32_t adr, uint16_t value) {
    return s_->write(adr, 2, value, s_->time_ns);
}
std::array<uint8_t, kFlashSize> &Board::flash() {
    return s_->chip.array();
}
FlashChip &Board::flash_chip() {
    return s_->chip;
}
bool Board::iram_enabled() const {
    return s_->iram_enabled();
}
uint32_t Board::iram_base() const {
    return s_->iram_base();
}
std::array<uint8_t, kIramSize> &Board::iram() {
    return s_->iram.bytes;
}

bool Board::bdm_enabled() const {
    return s_->bdm_enabled;
}
bool Board::halted() const {
    return s_->run == RunState::Halted;
}
uint64_t Board::instructions() const {
    return s_->core->instructions();
}
uint32_t Board::clock_hz() const {
    return s_->config.clock_hz;
}
void Board::set_go_observer(std::function<void(Board &)> observer) {
    s_->go_observer = std::move(observer);
}

bool Board::has_fault(const std::string &name) const {
    return s_->faults.has(name);
}
std::optional<std::string> Board::fault_value(const std::string &name) const {
    return s_->faults.value(name);
}
std::optional<uint32_t> Board::fault_number(const std::string &name) const {
    return s_->faults.number(name);
}

void Board::set_not_ready_polls(uint32_t polls) {
    s_->memory_not_ready = polls;
}
void Board::set_register_not_ready_polls(uint32_t polls) {
    s_->register_not_ready = polls;
}

uint64_t Board::now_us() const {
    return s_->time_ns / 1000;
}

const PortCounts &Board::counts() const {
    return s_->counts;
}
void Board::reset_counts() {
    s_->counts = {};
}
const std::vector<BdmEvent> &Board::log() const {
    return s_->log;
}
void Board::clear_log() {
    s_->log.clear();
}

void Board::set_trace(bool on) {
    s_->tracing = on;
}
const std::vector<PortAccess> &Board::trace() const {
    return s_->trace;
}
void Board::clear_trace() {
    s_->trace.clear();
}

}  // namespace sim
