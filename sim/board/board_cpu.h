// The board's CPU core: the target's code on the Unicorn engine (m68k, the 68020 model, the
// closest to a CPU32 that it has), with what a 68020 does not do as a CPU32 does carried out
// by the board: the CPU32's instruction set (cpu32_isa.h), BGND, address errors, trace,
// exception processing through VBR with CPU32 stack frames, and the double bus fault. It uses
// the board's inside (board_state.h); Unicorn's header stays in its .cpp files (core_parts.h).
#pragma once
#include "board_state.h"
#include "cpu32_isa.h"

struct uc_context;

#include <array>
#include <optional>
#include <set>
#include <unordered_set>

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
    enum class Fault { None, Bus, Address };

    // What stopped a start of the engine (err: the engine's uc_err).
    struct EngineStop {
        uint32_t pc = 0, now_pc = 0;
        uint64_t cycles = 0;  // cycles_ before the start
        int err = 0;
        bool from_chip = false, rescan = false;
    };
    bool run_once();
    void prepare_start();
    bool take_over(uint32_t pc, bool from_chip);
    EngineStop start_engine(uint32_t pc, bool from_chip);
    std::optional<bool> faulted(const EngineStop &stop);
    bool at_exit(const EngineStop &stop);
    void stopped_otherwise(const EngineStop &stop);
    bool run_traced(bool on_flow_change);
    void engine_exception(unsigned n, uint32_t now_pc);
    void carry_out(uint32_t pc, const cpu32::Insn &insn);
    void movec(uint32_t pc, uint16_t op);
    bool operand_pair(uint32_t pc, uint32_t adr, unsigned size, uint32_t &first, uint32_t &second);
    void cmp2(uint32_t pc, unsigned words);
    void sr_write(uint32_t pc, unsigned words);
    bool effective_address(uint32_t pc, uint16_t op, unsigned size, uint32_t at, uint32_t &adr,
                           bool &is_register, uint32_t &value);
    bool is_exit(uint32_t adr) const;
    bool scan_block(uint32_t adr);
    void flush_code();
    bool calibrate_context();
    uint32_t ccr_from_context();
    void find_exits(uint32_t from, uint32_t to);
    void find_flash_exits();
    void guard_translator(uint32_t from, uint32_t to);
    const uint8_t *view(uint32_t adr, uint32_t &run) const;
    bool stored_unsafe(uint32_t adr, int size, uint64_t value);
    void tbl(uint32_t pc, unsigned words);
    void lpstop(uint32_t pc);
    uint32_t sr();
    bool return_from_exception();
    void bus_fault(uc_struct *uc, uint32_t adr, bool write);
    void load_registers();
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    void set_sr_and_stacks(uint32_t sr, uint32_t ssp, uint32_t usp);
    uint32_t inactive_stack();
    bool exception(unsigned vector, uint32_t pc, uint32_t fault_adr = 0, bool fault_write = false,
                   uint32_t insn_adr = ~0u);
    void double_fault(uint32_t fault_adr, uint32_t insn_adr, uint32_t sp);
    void address_fault(uc_struct *uc, uint32_t adr, bool write);
    void set_ccr(uint32_t ccr);
    void set_exits();
    void add_new_exits();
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
    uint64_t exceptions_ = 0;  // taken, for the trace
    bool tracing_ = false;     // one instruction under T1
    bool stepping_ = false;
    bool refresh_view_ = false;
    bool fetching_chip_ = false;       // one instruction fetched from the chip runs
    bool exits_hidden_ = false;        // meanwhile, without the exits of the array there
    uint64_t fetch_instructions_ = 0;  // instructions_ before it
    bool exit_pending_ = false;
    bool stop_requested_ = false;  // by the block hook, for its first instruction
    bool in_stub_ = false;
    std::set<uint32_t> exits_;
    std::vector<uint32_t> new_exits_;       // found while the engine ran, added when it returns
    std::unordered_set<uint32_t> scanned_;  // starts of the blocks looked at
    uint64_t translated_ = 0;               // target bytes since the last flush
    uint64_t flushes_ = 0;
    uint32_t stalled_at_ = ~0u;  // where the engine last stopped without moving on
    cpu32::Fetch fetch_;
    uint32_t insn_pc_ = 0;       // the instruction the engine is at
    uint32_t prev_insn_pc_ = 0;  // the one before it
    uc_context *context_ = nullptr;
    int context_base_ = -1;  // offset of the engine's CPU state in a saved context; -1: none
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
