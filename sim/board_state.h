// The inside of the simulated board, shared by board.cpp (pins and run state),
// board_bdm.cpp (the background debug serial interface) and board_bus.cpp (memory map).
#pragma once
#include "board.h"
#include "faults.h"

#include <deque>

namespace sim {

enum class RunState { Reset, Running, Background };

// One answer word waiting to be shifted out, and whether it ends its command (the next word
// received is then a new command; otherwise it is a filler and ignored).
struct Answer {
    uint32_t word;   // 17 bits: status bit 16, data bits 15-0
    bool last;
};

constexpr uint32_t kNotReady = 0x10000;
constexpr uint32_t kComplete = 0x0FFFF;
constexpr uint32_t kBusError = 0x10001;
constexpr uint32_t kIllegal = 0x1FFFF;

struct Board::State {
    explicit State(const std::string &faults)
        : faults(faults),
          no_cable(this->faults.has("nocable")),
          no_power(no_cable || this->faults.has("nopower")),
          no_freeze(this->faults.has("nofreeze")),
          reset_held(this->faults.has("reset")) {}

    Board *owner = nullptr;                 // set by each control write
    FaultList faults;
    const bool no_cable, no_power, no_freeze, reset_held;

    // Port registers and lines.
    uint8_t control = 0x08;
    uint8_t data = 0;

    // Run state.
    RunState run = RunState::Running;
    std::optional<uint32_t> freeze_after;   // status reads until the target stops by itself
    Firmware *firmware = nullptr;
    Cpu cpu;

    // Serial interface (board_bdm.cpp).
    uint32_t shift_in = 0;
    int bits_in = 0;
    Answer out{kComplete, true};
    std::deque<Answer> answers;
    uint16_t command = 0;                   // command collecting operands
    int operands_needed = 0;
    int operands_have = 0;
    std::array<uint16_t, 4> operands{};
    uint32_t block_address = 0;             // address of the last READ/WRITE/DUMP/FILL
    uint32_t memory_not_ready = 0;
    uint32_t register_not_ready = 0;

    // Memory (board_bus.cpp).
    std::array<uint8_t, kFlashSize> flash;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    std::array<uint8_t, kIramSize> iram{};
    uint16_t iram_mcr = 0;
    uint16_t iram_bar = 0;
    bool iram_enabled = false;

    // Observation.
    PortCounts counts;
    uint64_t time_ns = 0;
    std::vector<BdmEvent> log;
    bool tracing = false;
    std::vector<PortAccess> trace;

    bool powered() const { return !no_power; }

    // board.cpp
    void access(PortAccess::Kind kind, uint32_t value);
    void enter_reset();
    void leave_reset();
    void enter_background();
    void resume(bool step);

    // board_bdm.cpp
    bool dso() const;
    void clock_released(bool dsi, bool step_active);
    void frame_received(uint16_t word, bool step_active);
    void start_command(uint16_t word, bool step_active);
    void execute();
    void answer(uint32_t word, bool last);
    void answer_not_ready(uint32_t polls);

    // board_bus.cpp
    bool read8(uint32_t adr, uint8_t &value);
    bool write8(uint32_t adr, uint8_t value);
    bool read(uint32_t adr, int size, uint32_t &value);
    bool write(uint32_t adr, int size, uint32_t value);
};

}  // namespace sim
