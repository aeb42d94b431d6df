// A simulated CPU32 controller board, seen from the pins of the parallel-port debug cable.
//
// The board is a parallel-port backend like a real port: host/ forwards the register
// operations of lpt.h to write_data / read_status / read_control / write_control, and counts
// delay units with wait(). Everything the target does follows from those accesses: it decodes
// the 17-bit frames clocked in on DSCLK/DSI, answers on DSO one frame late as the CPU32 does,
// runs the background commands on its memory and registers, and enters or leaves background
// mode.
//
// What runs on the CPU between a GO and the return to background mode is a Firmware. The
// flash driver of sim/flashdrv is one; without firmware a resumed target runs until BKPT.
#pragma once
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kFlashBase = 0x000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kIramSize = 0x800;
constexpr uint32_t kIramMcr = 0xFFFB00;   // internal RAM module configuration register
constexpr uint32_t kIramBar = 0xFFFB04;   // internal RAM base address register (base >> 8)

// The registers of the CPU32 that the background commands reach.
struct Cpu {
    std::array<uint32_t, 8> d{};
    std::array<uint32_t, 8> a{};   // a[7] is the active stack pointer
    uint32_t pc = 0, usp = 0, ssp = 0, vbr = 0, sr = 0x2700, sfc = 0, dfc = 0;
};

class Board;

// Code running on the target. resume() is called when the target leaves background mode
// (GO, or the step of bdm_step) with the CPU's registers as the host left them. It carries
// out its work on the board's registers and memory at once, and returns how many reads of
// the port's status register the target stays running before it enters background mode by
// itself (0: it is stopped again before the next read), or std::nullopt to keep running until
// a breakpoint request stops it. Nothing the host does while the target runs can observe the
// work (frames are refused), so doing it at once is indistinguishable from doing it slowly.
class Firmware {
public:
    virtual ~Firmware() = default;
    virtual std::optional<uint32_t> resume(Board &board) = 0;
};

// One background command as the board executed it (for tests and the board's log).
struct BdmEvent {
    uint16_t command = 0;                // command word, e.g. 0x1800 WRITE byte, 0x0C00 GO
    uint32_t address = 0;                // memory address used (READ/WRITE/DUMP/FILL)
    uint32_t value = 0;                  // data written or read, register value
    uint32_t result = 0;                 // final answer: 0x0000FFFF complete, data, or 0x1xxxx
};

// Counts of port accesses by kind.
struct PortCounts {
    uint64_t data_writes = 0;
    uint64_t status_reads = 0;
    uint64_t control_reads = 0;
    uint64_t control_writes = 0;
    uint64_t delay_units = 0;
    uint64_t frames = 0;                 // complete 17-bit frames received
};

class Board {
public:
    // Faults is the comma-separated list of KAVLO_SIM_FAULT (see README); an unknown name or
    // a malformed value throws std::invalid_argument with a one-line message.
    explicit Board(const std::string &faults = "");

    // Port registers, as host/ forwards them.
    void write_data(uint8_t value);
    uint8_t read_status();
    uint8_t read_control();
    void write_control(uint8_t value);
    void wait(uint32_t units);

    // Target state.
    Cpu &cpu();
    bool in_background() const;
    bool powered() const;

    // Memory, as the target's bus sees it: flash, RAM, the internal RAM and its registers.
    // false: the bus cycle ends in a bus error. Writes to flash do not program it.
    bool read8(uint32_t adr, uint8_t &value);
    bool write8(uint32_t adr, uint8_t value);

    // The flash array itself (NOR programming is the flash driver's business).
    std::array<uint8_t, kFlashSize> &flash();
    // The internal RAM: whether the base register has been written, its base and its bytes.
    bool iram_enabled() const;
    uint32_t iram_base() const;
    std::array<uint8_t, kIramSize> &iram();

    void set_firmware(Firmware *firmware);

    // The fault list, for firmware that has faults of its own (drvstart, erase, stuck=, ...).
    bool has_fault(const std::string &name) const;
    std::optional<std::string> fault_value(const std::string &name) const;  // "stuck=0x10" -> "0x10"

    // How many status polls a memory access stays "not ready" (default 0).
    void set_not_ready_polls(uint32_t polls);

    // Simulated time: delay units plus a fixed cost per port access.
    uint64_t now_us() const;

    const PortCounts &counts() const;
    void reset_counts();
    const std::vector<BdmEvent> &log() const;
    void clear_log();

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace sim
