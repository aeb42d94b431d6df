// The board's CPU core: its runs on the Unicorn engine, one start of the engine at a time, and
// its time. What the engine's 68020 does not do as a CPU32, the board does around it, in the
// core's other files: the engine's hooks, memory map and exits (cpu_engine.cpp), exception
// processing (cpu_exceptions.cpp), the instructions the board carries out
// (cpu_instructions.cpp) and their effective addresses (cpu_effective_address.cpp). It uses
// the board's state (board_state.h) and the instruction set (cpu32_isa.h), nothing above.
//
// Trace: with T1 set in SR, the core runs one instruction at a time and each one ends with
// the trace exception; with T0 alone (trace on change of flow), only the instructions after
// which the PC is not the address behind them do.
//
// Time: the target's clock is the system integration module's (SYNCR, integration_module.h): 8.39
// MHz after reset, faster once the code has raised it and the VCO has locked; the core
// follows each change at the time it takes effect. CPU32 instructions take from 2 clocks
// (register moves, branches not taken) to some 40 (multiplication, division); the loops of
// moves, compares and branches that a flash driver consists of average about 6 with the
// internal RAM's two-clock access, and the board counts kCyclesPerInstruction = 6 clocks for
// every instruction. Every bus cycle of the flash adds the boot chip select's wait states (13
// after reset, CSORBT): each data access, and one for each instruction fetched from the
// flash. The core runs in chunks of target time: when the host's clock passes the core's, the
// core runs up to kRunAheadNs past the host's time, and stops earlier at BGND or a fault. It
// may therefore be up to that far ahead when the host asserts BKPT or reset; only the time at
// which FREEZE rises is exact, since the host sees it on the status line. A branch to itself
// (BRA.S *) is recognised and only lets time pass.
#include "core_parts.h"

namespace sim {

using namespace core;

uint64_t Core::now_ns() const {
    return base_ns_ + uint64_t((unsigned __int128)cycles_ * 1'000'000'000u / hz_);
}

// The cycles from the base to target time t at the current rate.
uint64_t Core::cycles_until(uint64_t t) const {
    if (t <= base_ns_) return 0;
    return uint64_t((unsigned __int128)(t - base_ns_) * hz_ / 1'000'000'000u);
}

// The system clock has changed (SYNCR, once the VCO has locked; a reset): from the time it
// does, the core counts at the new rate.
void Core::follow_clock() {
    uint32_t rate = s_.integration.final_clock_hz();
    if (hz_ == rate || cycles_ < cycles_until(s_.integration.clock_change_at())) return;
    base_ns_ = now_ns();
    cycles_ = 0;
    hz_ = rate;
}

// The time up to which the core may run at its current rate.
uint64_t Core::rate_holds_until(uint64_t t) const {
    if (hz_ == s_.integration.final_clock_hz()) return t;
    return std::min(t, s_.integration.clock_change_at());
}

bool Core::reset_vectors() {
    uint32_t ssp = 0, pc = 0;
    uint64_t now = s_.time_ns;
    if (!s_.read(0, 4, ssp, now) || !s_.read(4, 4, pc, now)) return false;
    s_.cpu.ssp = s_.cpu.a[7] = ssp;
    s_.cpu.pc = pc;
    return true;
}

void Core::go(uint64_t now_ns, bool step) {
    base_ns_ = now_ns;
    cycles_ = 0;
    follow_clock();
    stop_at_.reset();
    stop_halts_ = false;
    spinning_ = false;
    in_fault_processing_ = false;
    load_registers();
    // The array may have been written past the chip (the flash file, a test): the core's
    // view of it is renewed before code runs from it.
    if (std::memcmp(flash_view_.data(), s_.chip.array().data(), kFlashSize) != 0)
        view_generation_ = ~0ull;
    for (const Board::State::Written &w : {s_.ram_written, s_.iram_written})
        if (w.any()) {
            find_exits(w.from, w.to);
            guard_translator(w.from, w.to);
        }
    insn_pc_ = prev_insn_pc_ = s_.cpu.pc;
    if (s_.cpu.pc & 1) exception(kAddressErrorVector, s_.cpu.pc, s_.cpu.pc, false);
    if (!step) return;
    stepping_ = true;
    run_once();
    stepping_ = false;
    if (!stop_at_) stop(false);
}

void Core::advance(uint64_t host_ns) {
    if (stop_at_ || stepping_) return;
    if (spinning_) {
        for (;;) {
            follow_clock();
            if (now_ns() >= host_ns) return;
            uint64_t cycles = cycles_until(rate_holds_until(host_ns)) + 1;
            if (cycles > cycles_) {
                instructions_ += (cycles - cycles_) / kCyclesPerInstruction;
                cycles_ = cycles;
            }
        }
    }
    while (!stop_at_ && !spinning_ && now_ns() < host_ns) {
        follow_clock();
        budget_ = cycles_until(rate_holds_until(host_ns + kRunAheadNs));
        while (!stop_at_ && !spinning_ && cycles_ < budget_)
            if (!run_once()) break;
    }
}

// With T1 set in SR: one instruction, then the trace exception (format $2: the next
// instruction's address, and the traced instruction's). With T0 alone (trace on change of
// flow), the exception follows only an instruction after which the PC is not the address
// behind it: a branch taken, a jump, a call, a return.
bool Core::run_traced(bool on_flow_change) {
    uint32_t pc = reg(UC_M68K_REG_PC);
    uint32_t behind = pc + 2 * cpu32::length(pc, fetch_);
    uint64_t taken = exceptions_, executed = instructions_;
    bool was_stepping = stepping_;
    stepping_ = true;
    tracing_ = true;
    bool ok = true;
    // A start may end before the instruction (its block is translated afresh).
    for (int i = 0; i < 4 && ok && instructions_ == executed && exceptions_ == taken && !stop_at_;
         ++i)
        ok = run_once();
    tracing_ = false;
    stepping_ = was_stepping;
    uint32_t next = reg(UC_M68K_REG_PC);
    if (ok && instructions_ != executed && exceptions_ == taken && !stop_at_ && !spinning_ &&
        (!on_flow_change || next != behind))
        exception(kTraceVector, next, 0, false, pc);
    return ok;
}

// One start of the engine, and what stopped it. false: nothing can run (the engine failed).
bool Core::run_once() {
    prepare_start();
    uint32_t pc = reg(UC_M68K_REG_PC);
    uint32_t trace = reg(UC_M68K_REG_SR) & 0xC000;  // T1, T0
    if (!tracing_ && trace) return run_traced(trace == 0x4000);
    if (pc & 1) {
        exception(kAddressErrorVector, pc, pc, false, insn_pc_);
        return true;
    }
    bool from_chip = begin_fetch_from_chip(pc);
    if (take_over(pc, from_chip)) return true;
    EngineStop stop = start_engine(pc, from_chip);
    if (std::optional<bool> done = faulted(stop)) return *done;
    if (at_exit(stop)) return true;
    stopped_otherwise(stop);
    return true;
}

// Before a start: the flash's code as the chip has it now, the exits found meanwhile, no stop
// pending.
void Core::prepare_start() {
    if (reg(UC_M68K_REG_PC) < kFlashSize && view_generation_ != s_.chip.generation())
        refresh_view_ = true;
    if (refresh_view_) {
        refresh_view_ = false;
        refresh_flash_view();
    }
    add_new_exits();
    fault_ = Fault::None;
    pending_exception_.reset();
    exit_pending_ = false;
    stop_requested_ = false;
}

// The board's own word at pc, answered by the chip or at an exit (the engine would not start
// at its own exit): carried out here. true: it was.
bool Core::take_over(uint32_t pc, bool from_chip) {
    if (from_chip) {
        // The word the chip answers, as the CPU32 decodes it: the board's own, or one
        // instruction on the engine.
        cpu32::Insn insn = cpu32::decode(pc, fetch_);
        if (insn.op == cpu32::Op::Engine) return false;
        end_fetch_from_chip();
        insn_pc_ = pc;
        carry_out(pc, insn);
        return true;
    }
    if (!is_exit(pc)) return false;
    cpu32::Insn insn = cpu32::decode(pc, fetch_);
    if (pc == kStubPage + 2) {
        exception(kBusErrorVector, pc, pc, false);  // the board's own page
        return true;
    }
    if (insn.op != cpu32::Op::Engine) {
        insn_pc_ = pc;
        carry_out(pc, insn);
        return true;
    }
    exits_.erase(pc);  // the word there changed behind the board's back
    uc_ctl_remove_cache(uc_, pc, pc + 2);
    set_exits();
    return false;
}

// The engine runs from pc (one instruction when stepping or fetching from the chip) until a
// hook, an exit, a fault or its budget stops it.
Core::EngineStop Core::start_engine(uint32_t pc, bool from_chip) {
    // Every start translates the blocks at the exits afresh; past a bound, the translated
    // code goes while the engine does not run.
    translated_ += kBlockOverhead * exits_.size();
    if (translated_ > kFlushBytes) flush_code();
    EngineStop stop;
    stop.pc = pc;
    stop.cycles = cycles_;
    stop.from_chip = from_chip;
    stop.err = uc_emu_start(uc_, pc, kNoEnd, 0, stepping_ || from_chip ? 1 : 0);
    if (from_chip) end_fetch_from_chip();
    stop.now_pc = reg(UC_M68K_REG_PC);
    stop.rescan = !new_exits_.empty();  // the block hook found exits: translated afresh
    add_new_exits();
    if (stop.err == UC_ERR_FETCH_PROT && fault_ != Fault::Bus) {  // code in an alias
        fault_ = Fault::Bus;
        fault_adr_ = stop.now_pc;
        fault_write_ = false;
    }
    return stop;
}

// A fault, an exception or a failure of the engine stopped it: processed. The result of
// run_once, or nullopt when none of them did.
std::optional<bool> Core::faulted(const EngineStop &stop) {
    uint32_t now_pc = stop.now_pc;
    if (fault_ == Fault::Address) {
        exception(kAddressErrorVector, now_pc, fault_adr_, fault_write_, insn_pc_);
        return true;
    }
    if (fault_ == Fault::Bus || stop.err == UC_ERR_READ_UNMAPPED ||
        stop.err == UC_ERR_WRITE_UNMAPPED || stop.err == UC_ERR_FETCH_UNMAPPED) {
        exception(kBusErrorVector, now_pc, fault_adr_, fault_write_, insn_pc_);
        return true;
    }
    if (pending_exception_) {
        engine_exception(*pending_exception_, now_pc);
        return true;
    }
    if (stop.err != UC_ERR_OK) {
        double_fault(now_pc, insn_pc_, reg(UC_M68K_REG_A7));  // the engine cannot go on
        return false;
    }
    return std::nullopt;
}

// It stopped at an exit (or in front of a word the code hook found): the board's word there
// carried out, or the exit dropped where the word changed. true: it was an exit.
bool Core::at_exit(const EngineStop &stop) {
    uint32_t now_pc = stop.now_pc;
    if (is_exit(now_pc) && (now_pc & 1)) {  // a jump to an odd address
        exception(kAddressErrorVector, now_pc, now_pc, false, insn_pc_);
        return true;
    }
    if (!exit_pending_ && !is_exit(now_pc)) return false;
    cpu32::Insn insn = cpu32::decode(now_pc, fetch_);
    if (insn.op != cpu32::Op::Engine) {
        if (!stepping_ || now_pc == stop.pc) {
            insn_pc_ = now_pc;
            carry_out(now_pc, insn);
        }
        return true;
    }
    if (is_exit(now_pc) && now_pc != kStubPage + 2) {
        // The word there is no longer one the board carries out (memory changed or went
        // away): no exit any more, and the engine goes on there. (Its block at the exit goes
        // with all the others: where the memory went away, the engine cannot find it by its
        // address.)
        exits_.erase(now_pc);
        set_exits();
        flush_code();
        return true;
    }
    return false;
}

// Any other stop: one the hooks asked for, the budget, an engine that did not move on (once
// with its translated code gone, then the word takes the illegal-instruction exception), or
// STOP, which waits for an interrupt that never comes.
void Core::stopped_otherwise(const EngineStop &stop) {
    uint32_t now_pc = stop.now_pc, pc = stop.pc;
    bool stopped_by_hook = stop.rescan || refresh_view_ || spinning_ || stepping_ ||
                           stop.from_chip || cycles_ >= budget_ ||
                           (now_pc < kFlashSize && chip_answers_fetch());
    if (stopped_by_hook) return;
    if (cycles_ == stop.cycles && now_pc == pc) {
        if (stalled_at_ != pc) {
            stalled_at_ = pc;
            flush_code();
            return;
        }
        stalled_at_ = ~0u;
        exception(kIllegalVector, pc);
        return;
    }
    stalled_at_ = ~0u;
    spinning_ = true;
}

}  // namespace sim
