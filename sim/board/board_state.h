// The inside of the simulated board, shared by board.cpp (connector lines and run state),
// board_bdm.cpp (the background debug serial interface), board_bus.cpp (memory map) and the
// CPU core's files (board_cpu.h). Private to sim/board/.
#pragma once
#include "bdm_event.h"
#include "bdm_wire.h"
#include "board.h"
#include "connector.h"
#include "faults.h"
#include "flashdrv_file.h"
#include "iram_module.h"
#include "integration_module.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

struct uc_struct;

namespace sim {

enum class RunState { Reset, Running, Background, Halted };

// The SIM holds RESET this many clocks after an external reset ends, and after its own
// resets (recalled: MC68332 user's manual, reset timing). BKPT must be low at the end of that
// stretch, and have been low for at least kBkptSetupClocks, for background mode to be enabled
// (CPU32 reference manual, "enabling BDM").
constexpr uint32_t kResetStretchClocks = 512;
constexpr uint32_t kBkptSetupClocks = 2;

// The end of a stretch of the RESET line that the SIM drives from `from` at clock_hz.
inline uint64_t reset_stretch_end(uint64_t from, uint32_t clock_hz) {
    return from + uint64_t(kResetStretchClocks) * 1'000'000'000ull / clock_hz;
}

// One answer word waiting to be shifted out, and whether it ends its command (the next word
// received is then a new command; otherwise it is a filler and ignored).
struct Answer {
    uint32_t word;  // 17 bits: status bit 16, data bits 15-0
    bool last;
};

using bdm::kBusError;
using bdm::kComplete;
using bdm::kIllegal;
using bdm::kNotReady;

// The background debug serial interface (board_bdm.cpp): the frame being shifted in, the
// answer being shifted out and those waiting behind it, and the command collecting its
// operands.
struct SerialInterface {
    uint32_t shift_in = 0;
    int bits_in = 0;
    Answer out{kComplete, true};
    bool out_ignores_word = false;  // the answer being shifted out is an error
    std::deque<Answer> answers;
    uint16_t command = 0;  // command collecting operands
    int operands_needed = 0;
    int operands_have = 0;
    std::array<uint16_t, 4> operands{};
    uint32_t block_pointer = 0;  // DUMP/FILL address

    // The command in progress and the answers waiting go (the target leaves background mode).
    void drop_command() {
        answers.clear();
        operands_needed = 0;
    }
    // A reset: no frame half received either.
    void reset() {
        drop_command();
        bits_in = 0;
    }
    // The entry into background mode: the first frame after it answers "complete".
    void enter_background() {
        reset();
        out = {kComplete, true};
        out_ignores_word = false;
        shift_in = 0;
    }
};

class Core;

struct Board::State final : BoardConnector {
    explicit State(const BoardConfig &config);
    ~State();

    Board *owner = nullptr;
    BoardConfig config;
    FaultList faults;
    const bool no_cable, no_power, no_freeze, reset_held, no_bdm;
    const bool no_integration;  // the SIM's registers answer a bus error, its watchdog does not run
    std::unique_ptr<FlashFile> flash_file;

    // The connector: the lines as the cable drives them.
    ConnectorInputs in;

    // Run state.
    RunState run = RunState::Running;
    bool bdm_enabled = false;
    // The reset's end: after the host lets RESET go (or the watchdog's reset), the SIM drives
    // it for kResetStretchClocks more and releases it then; never while the host holds it.
    uint64_t reset_release_at = IntegrationModule::kNever;
    uint64_t dsclk_low_since = 0;  // the last falling edge of DSCLK (BKPT asserted since)
    uint64_t rst_pulse_end = 0;    // the RST command's pulse on the reset line lasts until then

    Cpu cpu;
    std::function<void(Board &)> go_observer;
    uint32_t go_d0 = 0;  // D0 at the last GO: the mailbox command

    SerialInterface serial;
    // What was written into the RAMs behind the core's back (the background commands, the
    // board's exception processing): the core drops what it translated from there and looks
    // for its exits again before it runs.
    struct Written {
        uint32_t from = ~0u, to = 0;
        void add(uint32_t adr, uint32_t size) {
            if (adr < from) from = adr;
            if (adr + size > to) to = adr + size;
        }
        bool any() const { return from < to; }
    };
    Written ram_written, iram_written;
    uint32_t memory_not_ready = 0;
    uint32_t register_not_ready = 0;

    // Memory (board_bus.cpp).
    FlashChip chip;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    IramModule iram;
    // While the internal RAM's 4 KiB page of the core's map lies in the external RAM, the
    // other half of that page is the internal RAM's margin (IramStore): the external RAM's
    // 2 KiB there are held in it (see ram_at). Kept by Core::map_memory.
    uint8_t *ram_half = nullptr;
    uint32_t ram_half_at = 0;  // offset of those 2 KiB in the external RAM
    uint8_t *ram_at(uint32_t offset) {
        return ram_half && offset - ram_half_at < kIramSize ? ram_half + (offset - ram_half_at)
                                                            : &ram[offset];
    }

    // The system integration module (integration_module.h).
    IntegrationModule integration;
    uint64_t watchdog_resets = 0;

    // The CPU core (board_cpu.cpp).
    std::unique_ptr<Core> core;

    // Observation (the probe's, board_probe.h).
    uint64_t frames = 0;  // complete 17-bit frames received (time_ns: Connector)
    std::vector<BdmEvent> log;
    bool line_tracing = false;
    std::vector<LineChange> line_trace;
    ConnectorOutputs traced_out;  // the outputs as last recorded in line_trace

    bool powered() const { return !no_power; }

    // board.cpp
    // The connector's operations (BoardConnector's, which forward to them).
    void drive_lines(const ConnectorInputs &lines);
    ConnectorOutputs sense_lines();
    bool reset_level() const;
    void await_line(Pin line, bool high, uint64_t until_ns);
    ConnectorOutputs outputs() const;   // without catching up
    void note_outputs(uint64_t at_ns);  // records the changed outputs in the line trace

    void enter_reset();
    void leave_reset(bool bkpt, uint64_t at);
    void release_reset();
    void watchdog_reset(uint64_t at);
    void enter_background(uint64_t at);
    void run_until(uint64_t until);
    void resume(bool step);
    void catch_up();
    uint64_t watchdog_deadline() const;

    // board_bdm.cpp
    bool dso() const;
    void clock_released(bool dsi, bool step_active);
    void frame_received(uint16_t word, bool step_active);
    void start_command(uint16_t word, bool step_active);
    void execute();
    void call(bool step_active);
    void reset_peripherals();
    void answer(uint32_t word, bool last);
    void answer_not_ready(uint32_t polls);

    // board_bus.cpp: accesses of 1, 2 or 4 bytes at time now_ns; false for a bus error.
    bool read(uint32_t adr, int size, uint32_t &value, uint64_t now_ns);
    bool write(uint32_t adr, int size, uint32_t value, uint64_t now_ns);
};

}  // namespace sim
