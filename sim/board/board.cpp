// The board's connector lines and run state: what each change of a line does to the target.
#include "board_state.h"
#include "board_cpu.h"

#include <algorithm>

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
      no_integration(faults.has("nointegration")),
      chip(config.flash_times, chip_faults(faults)),
      integration(config.modclk) {
    memory_not_ready = faults.number("notready").value_or(0);
    if (!config.flash_file.empty()) {
        flash_file = std::make_unique<FlashFile>(config.flash_file);
        flash_file->load(chip.array());
    }
    // Powered on: running, with background mode enabled, as a board whose code waits in a
    // loop after a reset through the cable; the host's reset pulses give it its real state.
    // That code has turned the watchdog off, as a board's start-up code does (it would reset
    // the board every 15.6 ms otherwise); every reset turns it on again.
    bdm_enabled = !no_bdm && !no_freeze;
    integration.write(kSypcr, 1, 0x00, 0);
    core = std::make_unique<Core>(*this);
    core->idle();
}

Board::State::~State() = default;

Board::Board(const BoardConfig &config) : s_(std::make_shared<State>(config)) {}

Board::Board(const std::string &faults)
    : Board([&] {
          BoardConfig config;
          config.faults = faults;
          return config;
      }()) {}

bool Board::store_flash() noexcept {
    return !s_->flash_file || s_->flash_file->store(s_->chip.array());
}

// ---- connector lines ----

// The target's code runs as far as the clock has come; FREEZE rises when it has stopped. The
// watchdog of the system integration module counts meanwhile, in background mode too (SIMCR's
// FRZSW is 0 after reset), and resets the MCU when it times out. A reset ends when the SIM
// releases the line at the end of its stretch.
void Board::State::catch_up() {
    for (;;) {
        if (run == RunState::Reset) {
            if (reset_release_at > time_ns) return;
            release_reset();
            continue;
        }
        uint64_t deadline = watchdog_deadline();
        if (deadline > time_ns) {
            if (run == RunState::Running) run_until(time_ns);
            // The code may have set a shorter timeout that has passed already.
            if (run != RunState::Reset && watchdog_deadline() > time_ns) return;
            continue;
        }
        if (run == RunState::Running) run_until(deadline);
        // Serviced or turned off by the code that ran up to it: look again.
        if (watchdog_deadline() == deadline) watchdog_reset(deadline);
    }
}

// Held in reset, or on a part without the module, nothing times out.
uint64_t Board::State::watchdog_deadline() const {
    return run == RunState::Reset || no_integration ? IntegrationModule::kNever
                                                    : integration.watchdog_deadline();
}

void Board::State::run_until(uint64_t until) {
    core->advance(until);
    auto stopped = core->stopped_at();
    if (!stopped || until < *stopped) return;
    if (core->stopped_halted()) {
        run = RunState::Halted;
    } else {
        core->store_registers();
        // Fault "buffer=N": the length a start command announces reads N, as if the driver
        // had been built with that buffer.
        if (go_d0 == 1 && faults.has("buffer")) cpu.d[1] = faults.number("buffer").value_or(0);
        enter_background(*stopped);
    }
    if (line_tracing) note_outputs(*stopped);
}

// The end of the SIM's stretch (reset_release_at): background mode is enabled if BKPT (the
// DSCLK line low) is asserted then and has been for kBkptSetupClocks; a BKPT that came later,
// or that the host let go with its reset, leaves it disabled and the code runs from the reset
// vector. The lines have not changed since the stretch ended: every change catches up first.
void Board::State::release_reset() {
    uint64_t at = reset_release_at;
    reset_release_at = IntegrationModule::kNever;
    uint64_t setup_ns = uint64_t(kBkptSetupClocks) * 1'000'000'000ull / kResetClockHz;
    bool bkpt = !in.dsclk && at - dsclk_low_since >= setup_ns;
    leave_reset(bkpt, at);
    if (run == RunState::Running && bkpt && bdm_enabled && !no_freeze) enter_background(at);
    if (line_tracing) note_outputs(at);
}

// A watchdog timeout at time at: the MCU resets itself as the RESET line would reset it, the
// SIM drives RESET for its stretch at the clock it had, and the reset ends as a host's does.
// FREEZE drops.
void Board::State::watchdog_reset(uint64_t at) {
    watchdog_resets++;
    uint32_t hz = integration.clock_hz(at);
    enter_reset();
    reset_release_at = reset_stretch_end(at, hz);
    if (line_tracing) note_outputs(at);
}

bool Board::State::reset_level() const {
    if (!powered()) return in.reset;
    bool sim_drives = (run == RunState::Reset && in.reset && time_ns < reset_release_at) ||
                      time_ns < rst_pulse_end;
    return in.reset && !reset_held && !sim_drives;
}

ConnectorOutputs Board::State::outputs() const {
    ConnectorOutputs out;
    out.sense = no_cable;
    out.vdd = powered();
    out.freeze = powered() && run == RunState::Background;
    out.dso = dso();
    out.reset = reset_level();
    return out;
}

ConnectorOutputs Board::State::sense_lines() {
    catch_up();
    ConnectorOutputs out = outputs();
    if (line_tracing) note_outputs(time_ns);
    return out;
}

namespace {

bool level_of(const ConnectorOutputs &out, Pin line) {
    switch (line) {
        case Pin::Dso:
            return out.dso;
        case Pin::Freeze:
            return out.freeze;
        case Pin::Vdd:
            return out.vdd;
        case Pin::Sense:
            return out.sense;
        default:
            return out.reset;
    }
}

}  // namespace

// The board's own events bound each step: the core stops where its code does (FREEZE rises
// at its BGND), the watchdog and the end of a reset change the lines at their times, and
// nothing else moves a target line without the cable.
void Board::State::await_line(Pin line, bool high, uint64_t until_ns) {
    for (;;) {
        if (level_of(sense_lines(), line) == high || time_ns >= until_ns) return;
        uint64_t next = run == RunState::Reset ? reset_release_at : watchdog_deadline();
        next = std::max(std::min(next, until_ns), time_ns + 1);
        if (run == RunState::Running) {
            run_until(next);
            if (run != RunState::Running) {
                time_ns = std::max(time_ns, std::min(next, core->stopped_at().value_or(next)));
                continue;
            }
        }
        time_ns = next;
    }
}

namespace {

void note(std::vector<LineChange> &trace, uint64_t t, Pin line, bool before, bool now) {
    if (before != now) trace.push_back({t, line, now});
}

}  // namespace

void Board::State::note_outputs(uint64_t at_ns) {
    ConnectorOutputs out = outputs();
    note(line_trace, at_ns, Pin::Dso, traced_out.dso, out.dso);
    note(line_trace, at_ns, Pin::Freeze, traced_out.freeze, out.freeze);
    note(line_trace, at_ns, Pin::Vdd, traced_out.vdd, out.vdd);
    note(line_trace, at_ns, Pin::Sense, traced_out.sense, out.sense);
    // The reset line is traced as the cable drives it.
    traced_out = out;
}

void Board::State::drive_lines(const ConnectorInputs &lines) {
    catch_up();
    ConnectorInputs before = in;
    in = lines;
    if (line_tracing) {
        note(line_trace, time_ns, Pin::Dsclk, before.dsclk, lines.dsclk);
        note(line_trace, time_ns, Pin::Dsi, before.dsi, lines.dsi);
        note(line_trace, time_ns, Pin::Step, before.step, lines.step);
        note(line_trace, time_ns, Pin::Reset, before.reset, lines.reset);
    }
    if (powered()) {
        // BKPT as the target sees it: the DSCLK line low.
        bool reset = !lines.reset;
        bool bkpt = !lines.dsclk, was_bkpt = !before.dsclk;
        if (bkpt && !was_bkpt) dsclk_low_since = time_ns;
        if (reset) {
            if (run != RunState::Reset) enter_reset();
            reset_release_at = IntegrationModule::kNever;  // held by the host
        } else if (run == RunState::Reset) {
            // The host lets go: the SIM's stretch begins (at the reset clock: SYNCR is reset).
            if (!before.reset || reset_release_at == IntegrationModule::kNever)
                reset_release_at = reset_stretch_end(time_ns, kResetClockHz);
        } else if (run == RunState::Running && bkpt && !no_freeze) {
            if (bdm_enabled) {
                core->store_registers();
                enter_background(time_ns);
            } else if (!was_bkpt) {
                core->breakpoint();  // on its falling edge only
                catch_up();
            }
        } else if (run == RunState::Background && was_bkpt && !bkpt) {
            clock_released(lines.dsi, !lines.step);
        }
    }
    if (line_tracing) note_outputs(time_ns);
}

// The board's connector: its operations, without virtual dispatch for a cable that holds a
// BoardConnector.
namespace {
Board::State &state_of(BoardConnector &c) {
    return static_cast<Board::State &>(c);
}
const Board::State &state_of(const BoardConnector &c) {
    return static_cast<const Board::State &>(c);
}
}  // namespace

void BoardConnector::drive(const ConnectorInputs &lines) {
    state_of(*this).drive_lines(lines);
}
const ConnectorInputs &BoardConnector::driven() const {
    return state_of(*this).in;
}
ConnectorOutputs BoardConnector::sense() {
    return state_of(*this).sense_lines();
}
bool BoardConnector::reset_line() const {
    return state_of(*this).reset_level();
}
void BoardConnector::await(Pin line, bool high, uint64_t until_ns) {
    state_of(*this).await_line(line, high, until_ns);
}

// The board that takes the connector is the one a GO observer gets.
BoardConnector &Board::connector() {
    s_->owner = this;
    return *s_;
}

// ---- run state ----

void Board::State::enter_reset() {
    run = RunState::Reset;
    serial.reset();
    iram.reset();
    integration.hold_in_reset();
    cpu.sr = 0x2700;
    cpu.vbr = 0;
    core->map_memory();
    if (config.flash_reset) chip.reset(time_ns);
}

// Reset released: background mode is enabled if BKPT was asserted at this moment; the reset
// exception loads SSP and PC, and the core runs.
void Board::State::leave_reset(bool bkpt, uint64_t at) {
    bdm_enabled = bkpt && !no_bdm && !no_freeze;
    go_d0 = 0;
    integration.reset(at);
    if (!core->reset_vectors()) {  // the vector fetch failed: double bus fault
        if (bdm_enabled)
            enter_background(at);
        else
            run = RunState::Halted;
        return;
    }
    run = RunState::Running;
    core->go(at, false);
}

void Board::State::enter_background(uint64_t at) {
    run = RunState::Background;
    integration.freeze(true, at);
    serial.enter_background();
}

// GO has been received: the target leaves background mode.
void Board::State::resume(bool step) {
    serial.drop_command();
    if (go_observer) go_observer(*owner);
    go_d0 = cpu.d[0];
    integration.freeze(false, time_ns);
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
            enter_background(time_ns);
        return;
    }
    catch_up();
}

// ---- public state ----

Cpu &Board::cpu() {
    return s_->cpu;
}
bool Board::in_background() const {
    s_->catch_up();
    return s_->run == RunState::Background;
}
bool Board::powered() const {
    return s_->powered();
}
bool Board::in_reset() const {
    s_->catch_up();
    return s_->run == RunState::Reset;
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
bool Board::iram_enabled() const {
    return s_->iram.enabled();
}
uint32_t Board::iram_base() const {
    return s_->iram.base();
}
std::array<uint8_t, kIramSize> &Board::iram() {
    return s_->iram.store.bytes;
}

bool Board::bdm_enabled() const {
    s_->catch_up();
    return s_->bdm_enabled;
}
bool Board::halted() const {
    s_->catch_up();
    return s_->run == RunState::Halted;
}
uint32_t Board::clock_hz() const {
    return s_->integration.clock_hz(s_->time_ns);
}
uint8_t Board::sypcr() const {
    s_->catch_up();
    return s_->integration.sypcr();
}

}  // namespace sim
