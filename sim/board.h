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
//
// Pins, as the port's registers show them (the values bgndio reads):
//   status bit 7  cable present (1)          status bit 6  target power (1)
//   status bit 5  DSO, inverted by the cable  status bit 3  FREEZE (1 in background mode)
//   status bits 0-2 read 1 (unconnected inputs), bit 4 reads 0
//   control bit 0 BKPT/DSCLK asserted (1)    control bit 1 reset asserted (1, read back too)
//   control bit 2 DSI                         control bit 3 step line, active when 0
//   data register: recorded (data()), no effect on the target
//
// Serial protocol: the target latches DSI on every release of DSCLK (control bit 0 going from
// 1 to 0) while it is in background mode, and shows the next bit of its answer on DSO. After
// 17 bits the frame is complete; its answer is shifted out during the next frame (status bit
// first). A memory or register command acknowledges its command word and every operand but
// the last with "not ready" (0x10000), then answers "not ready" for the configured number of
// polls, then gives its result: data words (a long word in two frames, high word first),
// 0x0FFFF command complete, 0x10001 bus error; an unknown command word answers 0x1FFFF
// (illegal). Words received while the target answers "not ready" after a command, or while
// it still has result words to send, are fillers and are ignored. A NOP answers 0x0FFFF, and
// so does the first frame after the entry into background mode.
//
// Run state: a new board is powered and running, as after power-on. The reset line asserted
// holds the target in reset (the internal RAM is disabled, SR = 0x2700, VBR = 0); releasing
// it loads SSP from address 0 and PC from address 4 and the target runs (straight into background mode if BKPT is asserted at that moment). Asserting
// BKPT while it runs enters background mode at once (FREEZE high at the next status read),
// unless the fault "nofreeze" is set. GO leaves background mode: the firmware, if set, is
// resumed; with the step line active at the end of the GO frame the target makes one step
// and is back in background mode before the next status read (without firmware, PC += 2).
//
// Memory map (32-bit decoding, big-endian; the internal RAM window has priority):
//   0x000000-0x07FFFF  flash, 512 KiB, erased 0xFF; writes complete but do not program it
//   0x100000-0x13FFFF  external RAM, 256 KiB, zero at creation
//   0xFFFB00/0xFFFB01  internal RAM module configuration register (16 bits)
//   0xFFFB04/0xFFFB05  internal RAM base address register (16 bits, base = value << 8);
//                      writing it enables the 2 KiB internal RAM at that base
//   anything else      bus error (0x10001)
//
// Simulated time: every port register access costs 1 us (as on an ISA port), every delay
// unit 0.25 us; nothing sleeps.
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
constexpr uint32_t kRamBase = 0x100000;
constexpr uint32_t kRamSize = 256 * 1024;
constexpr uint32_t kIramSize = 0x800;
constexpr uint32_t kIramMcr = 0xFFFB00;   // internal RAM module configuration register
constexpr uint32_t kIramBar = 0xFFFB04;   // internal RAM base address register (base >> 8)

constexpr uint32_t kAccessNs = 1000;      // simulated cost of one port register access
constexpr uint32_t kDelayUnitNs = 250;    // one delay unit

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
// On a step the count is ignored: the target is back in background mode at once.
class Firmware {
public:
    virtual ~Firmware() = default;
    virtual std::optional<uint32_t> resume(Board &board) = 0;
};

// One background command as the board executed it (for tests and the board's log).
// Every command word the target took as a command is logged, except NOP (the filler of the
// completion polls and the closing frame of a stop).
struct BdmEvent {
    uint16_t command = 0;                // command word as on the wire, e.g. 0x1800 WRITE byte,
                                         // 0x2080 WDREG D0, 0x2088 WAREG A0, 0x2480 WSREG PC,
                                         // 0x0C00 GO
    uint32_t address = 0;                // memory address used (READ/WRITE/DUMP/FILL)
    uint32_t value = 0;                  // data written or read, register value; GO: the PC
    uint32_t result = 0;                 // final answer: 0x0000FFFF complete, data (a long
                                         // read: the whole value), 0x10001 bus error, 0x1FFFF
                                         // illegal; GO: 0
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

// One port access, as recorded while tracing is on.
struct PortAccess {
    enum class Kind : uint8_t { DataWrite, StatusRead, ControlRead, ControlWrite, Wait };
    Kind kind;
    uint32_t value;                      // byte written or read; delay units for Wait
    bool operator==(const PortAccess &) const = default;
};

class Board {
public:
    // Faults is the comma-separated list of KAVLO_SIM_FAULT (see README); an unknown name or
    // a malformed value throws std::invalid_argument with a one-line message.
    explicit Board(const std::string &faults = "");
    // Copies share the one board (its state is held by reference).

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
    bool in_reset() const;               // the reset line is asserted
    uint8_t control() const;             // last value written to the control register
    uint8_t data() const;                // last value written to the data register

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
    std::optional<uint32_t> fault_number(const std::string &name) const;    // "stuck=0x10" -> 16

    // How many status polls a memory access stays "not ready" (default 0, or notready=N).
    void set_not_ready_polls(uint32_t polls);
    // The same for register reads and writes (default 0). A register write that is still
    // "not ready" swallows the frames that follow, as on the chip: for tests of RDREG only.
    void set_register_not_ready_polls(uint32_t polls);

    // Simulated time: delay units plus a fixed cost per port access.
    uint64_t now_us() const;

    const PortCounts &counts() const;
    void reset_counts();
    const std::vector<BdmEvent> &log() const;
    void clear_log();

    // Tracing of every port access (off by default).
    void set_trace(bool on);
    const std::vector<PortAccess> &trace() const;
    void clear_trace();

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace sim
