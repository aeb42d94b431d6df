// A simulated CPU32 controller board (an MC68332-class microcontroller with an
// AM29F400B-class flash), seen from its target connector. The board is the device: its CPU
// core (board_cpu.h), its memory map with the devices on it (flash_chip.h,
// integration_module.h, iram_module.h) and its background debug port, with its memory,
// registers and run state in view. Its test channel is kept outside it, on a probe made
// beside it (board_probe.h): the log of the background commands, the line trace, the counts
// of instructions and watchdog resets, the simulated clock, the fault list and the knobs of
// the tests. It uses the connector (sim/connector/) and nothing of the cables, host/ or the
// programs.
//
// The board's debug port is a set of lines (connector.h): BKPT/DSCLK, DSI, the step line and
// RESET driven by a cable, DSO, FREEZE, the power sense and the connector sense driven by the
// target, each change at the board's simulated time. A cable model sits in front of them,
// on connector(): the parallel cable's registers (sim/cable/parallel_cable.h) or the USB
// cable's MPSSE engine; whoever drives the board builds it there (the sim port backend,
// host/lpt/lpt_sim.cpp, for both). Everything the target does follows from the lines: it
// decodes the 17-bit frames clocked in on DSCLK/DSI, answers on DSO one frame late as the
// CPU32 does, runs the background commands on its memory and registers, and enters or leaves
// background mode. Between a GO and the return to background mode the target's code runs on
// an emulated CPU core (board_cpu.h): whatever the driver file put into the internal RAM,
// or what the reset vector in flash points to.
//
// Serial protocol: the target latches DSI on every rising edge of DSCLK while it is in
// background mode, and shows the next bit of its answer on DSO. After
// 17 bits the frame is complete; its answer is shifted out during the next frame (status bit
// first). A memory or register command acknowledges its command word and every operand but
// the last with "not ready" (0x10000), then answers "not ready" for the configured number of
// polls, then gives its result: data words (a long word in two frames, high word first),
// 0x0FFFF command complete, 0x10001 bus error; an unknown command word answers 0x1FFFF
// (illegal). Words received while the target answers "not ready" after a command, or while
// it still has result words to send, are fillers and are ignored; a word received in the
// frame that carries the last result word is taken as the next command. The word received
// in a frame that answers bus error or illegal command is ignored, and the next frame answers
// "not ready". A NOP answers 0x0FFFF, and so does the first frame after the entry into
// background mode. CALL (0x0800, then the address) stacks the return PC on the active stack
// and runs the code there as GO does; RST (0x0400) pulses the reset line for the board's
// other parts (the flash chip's RESET#) for 512 clocks and leaves the CPU in background mode. SR's
// bits that the CPU32 does not have read 0.
//
// The watchdog of the system integration module runs from every release of reset (15.6 ms
// with MODCLK high, the default, and with BoardConfig::modclk false), in background mode too,
// and its timeout resets the MCU as the reset line does (board.cpp).
//
// Run state: a new board is powered and running with background mode enabled, as a board
// whose code waits in a loop after a reset through the cable and has turned the watchdog off
// (SYPCR written with 0; the next reset turns it on again). The reset line asserted
// holds the target in reset (internal RAM disabled, SR = 0x2700, VBR = 0) and, where the
// board wires it (BoardConfig::flash_reset, the default), the flash chip's RESET#, which
// returns the chip to reading the array. When the host lets the line go, the SIM drives it
// for 512 more clocks of the reset clock (61 us at 8.39 MHz; recalled), and so does it after
// the watchdog's reset (at the clock it had). At the end of that stretch background mode is
// enabled if BKPT (DSCLK low) is asserted then and has been for at least two clocks: a BKPT
// released together with the host's reset is high by then. The reset exception then loads
// SSP from address 0 and PC from address 4, and the core runs (straight into background mode
// if BKPT is still asserted). The parallel port's stop asserts BKPT within microseconds of
// its reset, inside the stretch; a host that waits longer finds the code running from the
// reset vector, and its BKPT takes the breakpoint exception. Background mode, once enabled,
// is entered by BKPT, by the BGND instruction and by a double bus fault; GO leaves it (with
// the step line active at the end of the GO frame the core executes one instruction and is
// back in background mode before the next status read). Without background mode BKPT takes
// the hardware breakpoint exception, BGND the illegal instruction exception, and a double bus
// fault halts the CPU until the next reset.
//
// Memory map (24-bit decoding: the CPU32 drives A23-A0 only, so A31-A24 are ignored, as far
// as we know the part; big-endian; the internal RAM has priority):
//   0x000000-0x07FFFF  flash chip (flash_chip.h), 16-bit bus; erased 0xFF when new; the boot
//                      chip select's wait states (CSORBT) count in the core's time
//   0x100000-0x13FFFF  external RAM, 256 KiB, zero at creation; it answers without a chip
//                      select programmed, as the board's glue logic would make it
//   0xFFFA00-0xFFFA7F  the system integration module (integration_module.h): SIMCR, SYNCR (the
//                      clock), SYPCR and SWSR (the watchdog), the boot chip select (recalled)
//   0xFFFB00/0xFFFB01  internal RAM module configuration register TRAMMCR: reset 0x0100
//                      (RASP); bit 15 STOP takes the array off the bus while set (recalled)
//   0xFFFB04/0xFFFB05  internal RAM base address register TRAMBAR: bits 15-3 are address bits
//                      23-11 of the 2 KiB array; bit 0 (RAMDS) reads 1 while the array is
//                      disabled. Written once after reset (later writes are ignored); a write
//                      with RAMDS 0 enables the array. (Recalled from the MC68332 manual.)
//   anything else      bus error
// The background memory commands and the core's accesses go through this one map; a
// function code of 7 (CPU space) ends every background access in a bus error.
//
// Simulated time: the cable charges its work to the board's clock (the parallel cable 1 us per
// register access and 0.25 us per delay unit; the USB cable its clock edges, GPIO commands and
// USB round trips); nothing sleeps. The target shares that clock: while it runs, the core
// executes as far as the host's time has come (board_cpu.cpp tells how far ahead it may be),
// and FREEZE rises at the time at which its code reached BGND.
#pragma once
#include "connector.h"
#include "flash_chip.h"
#include "iram_module.h"

#include <array>
#include <memory>
#include <cstdint>
#include <string>

namespace sim {

constexpr uint32_t kFlashBase = 0x000000;
constexpr uint32_t kRamBase = 0x100000;
constexpr uint32_t kRamSize = 256 * 1024;
constexpr uint32_t kAddressMask = 0xFFFFFF;  // A23-A0: the CPU32's address lines
// The internal RAM's size and registers (kIramSize, kIramMcr, kIramBar) are iram_module.h's.

// The registers of the CPU32 that the background commands reach. While the target is in
// background mode they are held here; GO hands them to the core and the return to background
// mode takes them back. SR is 16 bits, SFC and DFC 3 bits.
struct Cpu {
    std::array<uint32_t, 8> d{};
    std::array<uint32_t, 8> a{};  // a[7] is the active stack pointer
    uint32_t pc = 0, usp = 0, ssp = 0, vbr = 0, sr = 0x2700, sfc = 0, dfc = 0;
    uint32_t pcc = 0, atemp = 0, far = 0;  // current instruction PC, temporary, fault address
};

// Everything a board is made with. Only the sim port backend (host/lpt/lpt_sim.cpp) fills it from
// the environment.
struct BoardConfig {
    std::string faults;      // KAVLO_SIM_FAULT list (see README)
    std::string flash_file;  // KAVLO_SIM_FLASH: the flash array kept in this file; "" none
    FlashTimes flash_times;  // the chip's times (the data sheet's typical ones by default)
    // The flash chip's RESET# follows the reset line (KAVLO_SIM_FLASH_RESET); whether it does
    // depends on the board (recalled).
    bool flash_reset = true;
    bool modclk = true;  // KAVLO_SIM_MODCLK: the MODCLK pin's level (crystal; low: external clock)
};

// The board's side of its target connector (board.cpp). The board is its one implementation
// and its operations are final, so that a cable model in front of the board that holds a
// BoardConnector (ParallelCable<BoardConnector>, on the hot path) calls them without virtual
// dispatch.
class BoardConnector : public Connector {
public:
    void drive(const ConnectorInputs &lines) final;
    const ConnectorInputs &driven() const final;
    ConnectorOutputs sense() final;
    bool reset_line() const final;
    void await(Pin line, bool high, uint64_t until_ns) final;

protected:
    BoardConnector() = default;
    ~BoardConnector() = default;
};

class Board {
public:
    // An unknown fault name or a malformed value throws std::invalid_argument, a flash file
    // that cannot be the flash std::runtime_error, both with a one-line message.
    explicit Board(const BoardConfig &config);
    // A board with these faults and everything else as by default.
    explicit Board(const std::string &faults = "");
    // Copies share the one board (its state is held by reference).

    // Writes the flash array back to the flash file, if there is one. Safe in a signal
    // handler; called by the sim port backend when it closes the board. false: the file could
    // not be written (the reason is on stderr).
    bool store_flash() noexcept;

    // Target state at the board's time now (its CPU first runs up to it).
    Cpu &cpu();
    bool in_background() const;
    bool powered() const;
    bool in_reset() const;  // the reset line is asserted

    // The target connector, for a cable model in front of it (the last lines driven hold).
    BoardConnector &connector();

    // Memory, as the target's bus sees it: flash chip, RAM, the internal RAM and its
    // registers. false: the bus cycle ends in a bus error. A byte write to the flash is a
    // 16-bit cycle with the byte on both halves of the bus, as the CPU drives it.
    bool read8(uint32_t adr, uint8_t &value);
    bool write8(uint32_t adr, uint8_t value);
    bool read16(uint32_t adr, uint16_t &value);
    bool write16(uint32_t adr, uint16_t value);

    // The flash array itself, past the chip's command interface.
    std::array<uint8_t, kFlashSize> &flash();
    // The internal RAM: whether it is enabled, its base and its bytes.
    bool iram_enabled() const;
    uint32_t iram_base() const;
    std::array<uint8_t, kIramSize> &iram();

    // Run state beyond background mode: whether background mode is enabled (BKPT at the
    // release of reset), and whether a double bus fault halted the CPU.
    bool bdm_enabled() const;
    bool halted() const;
    // The system integration module: the target's system clock now (SYNCR), and SYPCR as it
    // is now.
    uint32_t clock_hz() const;
    uint8_t sypcr() const;

    // The inside of the board (board_state.h), for the board's own files.
    struct State;

private:
    friend class BoardProbe;  // the test channel beside the board (board_probe.h)
    std::shared_ptr<State> s_;
};

}  // namespace sim
