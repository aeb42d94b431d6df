// The board's CPU core: the target's code on the Unicorn engine (m68k, the 68020 model, the
// closest to a CPU32 that it has), with what a 68020 does not do as a CPU32 does carried out
// by the board: BGND, exception processing through VBR with CPU32 stack frames, and the
// double bus fault.
#pragma once
#include "board_state.h"

#include <array>
#include <optional>
#include <set>

namespace sim {

class Core {
public:
    explicit Core(Board::State &s);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Maps the RAMs and the flash for the core again, after the internal RAM moved or a reset.
    void map_memory();
    // Running in a loop that only lets time pass (a new board's state).
    void idle() {
        load_registers();
        spinning_ = true;
    }

    // GO: the registers of s.cpu go to the core, which then runs from now_ns on (a step: one
    // instruction, then back in background mode at once).
    void go(uint64_t now_ns, bool step);
    // Runs the core until its time has passed host_ns (it may run a little ahead, never more
    // than kRunAheadNs), unless it has stopped.
    void advance(uint64_t host_ns);
    // The target time at which the code stopped (BGND, or a double bus fault), if it has.
    std::optional<uint64_t> stopped_at() const { return stop_at_; }
    bool stopped_halted() const { return stop_halts_; }
    // The registers back to s.cpu (at the entry into background mode).
    void store_registers();
    // A breakpoint request while background mode is disabled: the hardware breakpoint
    // exception.
    void breakpoint();
    // The reset exception: SSP and PC from the vectors at 0 and 4. false: the vector fetch
    // failed (a double bus fault).
    bool reset_vectors();

    // Drops the translated code of [from, to): the background commands wrote there.
    void forget_code(uint32_t from, uint32_t to);

    uint64_t instructions() const { return instructions_; }
    uint64_t now_ns() const;
    // The rate the core counts its cycles at (the system clock, see follow_clock).
    uint32_t clock_hz() const { return hz_; }

    // Internals for the engine's callbacks.
    struct Hooks;

private:
    friend struct Hooks;
    enum class Fault { None, Bus };

    bool run_once();
    void carry_out(uint32_t pc, uint16_t op);
    void find_exits(uint32_t from, uint32_t to);
    void find_flash_exits();
    uint32_t sr();
    bool return_from_exception();
    void bus_fault(uc_struct *uc, uint32_t adr, bool write);
    void load_registers();
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    void set_sr_and_stacks(uint32_t sr, uint32_t ssp, uint32_t usp);
    uint32_t inactive_stack();
    bool exception(unsigned vector, uint32_t pc, uint32_t fault_adr = 0, bool fault_write = false);
    void double_fault();
    void stop(bool halt);
    bool opcode(uint32_t adr, uint16_t &op) const;
    void refresh_flash_view();
    bool chip_answers_fetch();
    bool begin_fetch_from_chip(uint32_t pc);
    void end_fetch_from_chip();
    uint64_t cycles_until(uint64_t t) const;
    void follow_clock();
    uint64_t rate_holds_until(uint64_t t) const;

    Board::State &s_;
    uc_struct *uc_ = nullptr;
    std::vector<uint8_t> flash_view_;  // what the core reads from the flash
    uint64_t view_generation_ = ~0ull;
    std::optional<uint32_t> iram_page_;  // page of the core's map that holds the internal RAM
    uint8_t *iram_page_ptr_ = nullptr;
    std::vector<uint64_t> iram_hooks_;

    uint32_t hz_ = kResetClockHz;  // the system clock the cycles count at
    uint64_t base_ns_ = 0;         // target time at the last GO or clock change
    uint64_t cycles_ = 0;          // cycles since then
    uint64_t budget_ = 0;          // cycles the current chunk may reach
    uint64_t instructions_ = 0;
    bool stepping_ = false;
    bool refresh_view_ = false;
    bool fetching_chip_ = false;       // one instruction fetched from the chip runs
    bool exits_hidden_ = false;        // meanwhile, without the exits of the array there
    uint64_t fetch_instructions_ = 0;  // instructions_ before it
    bool exit_pending_ = false;
    bool stop_requested_ = false;  // by the block hook, for its first instruction
    bool in_stub_ = false;
    std::set<uint32_t> exits_;
    std::array<uint8_t, 0x1000> stub_{};
    bool spinning_ = false;  // in a branch to itself: time passes, nothing else
    std::optional<uint64_t> stop_at_;
    bool stop_halts_ = false;

    // Set by the callbacks while the engine runs, handled when it returns.
    std::optional<unsigned> pending_exception_;
    Fault fault_ = Fault::None;
    uint32_t fault_adr_ = 0;
    bool fault_write_ = false;
    bool in_fault_processing_ = false;
};

}  // namespace sim
