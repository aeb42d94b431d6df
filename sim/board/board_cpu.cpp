// The board's CPU core on the Unicorn engine.
//
// What the engine's 68020 does not do as a CPU32, the board does around it:
// - Instruction membership (cpu32_isa.h). The board decodes instruction words before the
//   engine sees them: every address of the target's memory that holds a word the board takes
//   over is an exit of the engine, which ends its translated blocks in front of such a word
//   and stops there with all of the CPU's state in place. The board then carries it out:
//   BGND (0x4AFA) enters background mode with the return PC behind the instruction when
//   background mode is enabled, otherwise it takes the illegal-instruction exception, as a
//   CPU32 does; MOVEC reaches the board's VBR, SFC, DFC and USP; CMP2 and CHK2 (which the
//   engine's 68020 fails) compare with their condition codes; MOVE to SR and ANDI/ORI/EORI to
//   SR end the stretch of translated code, so that a privileged instruction behind a switch
//   to user mode takes the privilege violation; the bit-field instructions, CAS/CAS2,
//   CALLM/RTM, PACK/UNPK and the memory-indirect addressing modes take the illegal-
//   instruction exception; BKPT #n runs a breakpoint-acknowledge cycle that nothing on the
//   board answers, and then takes the illegal-instruction exception (the documented
//   behaviour as far as we know it: *recalled*); every F-line word takes the line-F exception
//   (vector 11). The exits are found where the background commands or the board wrote, and
//   in the flash as the core sees it. A code hook over the whole address space sees every
//   instruction before it executes and stops the engine at such a word that was not known
//   (code the target wrote itself); in the middle of a translated block that stop may leave
//   the condition codes of the instructions before it behind, as the engine keeps them to
//   itself until a block ends.
// - TBL and LPSTOP, the CPU32's other two instructions of its own, are F-line words to the
//   68020: the board carries them out (tbl, lpstop). The 68881 words crash the
//   engine's translator (cpu32::translator_unsafe); since the engine translates a block before
//   the block hook sees it, those become exits as soon as they stand in memory: where the
//   background commands wrote (at GO), where the target's code stores them, and in the flash
//   as the core sees it.
// - The engine does no exception processing of its own on m68k: an exception calls its
//   interrupt hook, and RTE arrives there too. The board builds the CPU32 stack frame on the
//   supervisor stack, fetches the vector through VBR, and takes RTE back. Frames as the
//   CPU32 stacks them (CPU32 Reference Manual 6.2): format $0 of four words, with the next
//   instruction's address for TRAP #n and the instruction's own address for the illegal
//   instruction, line A, line F and the privilege violation, so that RTE runs it again;
//   format $2 of six words for zero divide, CHK, CHK2, TRAPcc, TRAPV and trace, with the
//   next instruction's address as PC and the address of the instruction that caused it;
//   format $C of twelve words for bus and address errors. A bus or address error while it
//   processes a bus error, an address error or the reset is a double bus fault: background
//   mode when it is enabled, otherwise the CPU halts until the next reset. After a bus or
//   address error and a double bus fault the board records FAR (the address of the failed
//   access), PCC (the address of the instruction) and ATEMP (the supervisor stack pointer at
//   which the frame was stacked, our reading: the notes give no value for it).
// - Address errors: a word or long operand at an odd address, and an instruction fetch at an
//   odd address (a JMP, BSR, RTS or RTE to one), take vector 3 with the format $C frame. An
//   odd fetch is found before the instruction runs; an odd operand after the instruction
//   has run (the engine carries the access out: a CPU32 would not), so its registers show
//   the instruction's other effects.
// - Trace: with T1 set in SR, the core runs one instruction at a time and each one ends with
//   the trace exception; with T0 alone (trace on change of flow), only the instructions after
//   which the PC is not the address behind them do.
// - VBR, SFC and DFC live in the board: the background commands reach them and the
//   exceptions use VBR.
// - The engine's SR leaves out the condition codes: the board computes them from the
//   engine's saved CPU context, as the engine itself does, without running it. If that
//   context does not have the layout the board expects, it has them read by a MOVE CCR of its
//   own, on a page of its own at kStubPage. Each start of the engine invalidates its
//   translated code at every exit; so the board starts it only to run the target's code, and
//   keeps the exits few.
// - 24-bit addresses (recalled: the CPU32 drives A23-A0 only). The engine decodes 32 bits:
//   the board maps the memories and the module registers in the low 16 MiB, and everything
//   above as an alias (uc_mmio_map) whose accesses go to the bus at the address's low 24
//   bits; so (0xFB04).w, 0xFFFFFB04 and 0x00FFFB04 all reach TRAMBAR. The engine executes
//   only from RAM, so code fetched through an alias takes a bus error (run your code at its
//   24-bit address). The board's own page (kStubPage) lies in that alias space too: every
//   target access to it is carried to the bus at its 24-bit address instead, and a fetch
//   from it takes a bus error.
//
// Time: the target's clock is the system integration module's (SYNCR, sim_module.h): 8.39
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
#include "board_cpu.h"

#include <algorithm>
#include <cstring>
#include <unicorn/unicorn.h>

namespace sim {

namespace {

constexpr uint64_t kCyclesPerInstruction = 6;
constexpr uint64_t kRunAheadNs = 100'000;
constexpr uint64_t kNoEnd = 1ull << 32;   // an end address the 32-bit PC never has
constexpr uint32_t kRegsPage = 0xFFF000;  // the page of the internal modules' registers
constexpr uint32_t kPage = 0x1000;        // the engine's page size on m68k
constexpr uint16_t kBraSelf = 0x60FE;
constexpr uint16_t kMovecFrom = 0x4E7A;
// The board's own instructions (see sr()): a page whose 24-bit alias (0x080000) is no memory.
constexpr uint32_t kStubPage = 0xFF080000;
constexpr uint32_t kAliasBase = 0x01000000;  // from here up: aliases of the 16 MiB (A31-A24)
constexpr uint16_t kMoveFromCcrD0 = 0x42C0;  // MOVE CCR,D0
constexpr uint32_t kSrMask = 0xE71F;         // T1 T0 S, I2-I0, X N Z V C
constexpr uint64_t kFlushBytes = 2 << 20;    // target code translated before a flush
constexpr uint64_t kBlockOverhead = 16;      // a block's own share, in target bytes

// The engine's exception numbers that are no vectors.
constexpr uint32_t kExcpRte = 0x100;

enum Vector : unsigned {
    kBusErrorVector = 2,
    kAddressErrorVector = 3,
    kIllegalVector = 4,
    kZeroDivideVector = 5,
    kChkVector = 6,
    kTrapccVector = 7,
    kPrivilegeVector = 8,
    kTraceVector = 9,
    kLineAVector = 10,
    kLineFVector = 11,
    kBreakpointVector = 12,
    kFormatErrorVector = 14,
    kTrap0Vector = 32,
};

bool overlaps(uint32_t page, uint32_t base, uint32_t size) {
    return page < base + size && base < page + kPage;
}

// Which instruction words the board takes over, by their first word alone
// (cpu32::first_word), for the scan of every block the engine is about to run.
struct OpTable {
    std::array<uint8_t, 0x10000> kind{};
    OpTable() {
        for (uint32_t op = 0; op < 0x10000; ++op)
            kind[op] = uint8_t(cpu32::first_word(uint16_t(op)));
    }
};
const OpTable &op_table() {
    static const OpTable table;
    return table;
}

// The engine's CPU state in a saved context: the registers, then SR without the condition
// codes, and the condition codes as the engine keeps them between instructions (the last
// operation and its operands). Offsets from the start of the state.
constexpr int kCtxD0 = 0, kCtxPc = 64, kCtxSr = 68, kCtxCcOp = 88, kCtxCcX = 92, kCtxCcN = 96,
              kCtxCcV = 100, kCtxCcC = 104, kCtxCcZ = 108;
enum CcOp : uint32_t { kFlags = 1, kAddB = 2, kSubB = 5, kCmpB = 8, kLogic = 11 };

// The instructions behind which the engine ends a block of translated code.
bool ends_block(uint16_t op) {
    if ((op & 0xF000) == 0x6000) return true;                             // Bcc, BRA, BSR
    if ((op & 0xF0F8) == 0x50C8 || (op & 0xF0F8) == 0x50F8) return true;  // DBcc, TRAPcc
    if ((op & 0xFF80) == 0x4E80) return true;                             // JSR, JMP
    if ((op & 0xFFF0) == 0x4E40 || (op >= 0x4E72 && op <= 0x4E77)) return true;
    return op == 0x4AFC || (op & 0xF000) == 0xA000 || (op & 0xF000) == 0xF000;
}

// The condition cc (Bcc, Scc, TRAPcc) of the condition codes in sr.
bool condition(unsigned cc, uint32_t sr) {
    bool c = sr & 1, v = sr & 2, z = sr & 4, n = sr & 8;
    switch (cc & 15) {
        case 0:
            return true;
        case 1:
            return false;
        case 2:
            return !c && !z;  // HI
        case 3:
            return c || z;  // LS
        case 4:
            return !c;
        case 5:
            return c;
        case 6:
            return !z;
        case 7:
            return z;
        case 8:
            return !v;
        case 9:
            return v;
        case 10:
            return !n;
        case 11:
            return n;
        case 12:
            return n == v;  // GE
        case 13:
            return n != v;  // LT
        case 14:
            return !z && n == v;  // GT
        default:
            return z || n != v;  // LE
    }
}

int32_t extend(uint32_t v, unsigned size_index) {
    return size_index == 0 ? int8_t(v) : size_index == 1 ? int16_t(v) : int32_t(v);
}

}  // namespace

struct Core::Hooks {
    // Every instruction: counted. A stop in front of an instruction is clean only at the
    // start of a block (the engine keeps the condition codes of a block's instructions to
    // itself until the block ends), so the block hook only asks for one, and it happens here,
    // at the block's first instruction, which then does not execute. An instruction the
    // board takes over met here was not known as an exit when its block was translated (code
    // the target wrote itself): the engine stops in front of it all the same, which may leave
    // the condition codes behind.
    static void code(uc_engine *uc, uint64_t adr, uint32_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (c.in_stub_) return;
        if (c.stop_requested_) {
            uc_emu_stop(uc);
            return;
        }
        if (adr & 1) {  // a fetch at an odd address: the first of a block (a jump's target)
            c.fault_ = Fault::Address;
            c.fault_adr_ = uint32_t(adr);
            c.fault_write_ = false;
            c.stop_requested_ = true;
            uc_emu_stop(uc);
            return;
        }
        if (adr - kStubPage < kPage) {  // the target fetches from the alias of 0x080000
            c.bus_fault(uc, uint32_t(adr), false);
            return;
        }
        if (adr < kFlashSize && !c.fetching_chip_ && c.chip_answers_fetch()) {
            c.stop_requested_ = true;
            uc_emu_stop(uc);
            return;
        }
        uint16_t op = 0;
        if (!c.fetching_chip_ && c.opcode(uint32_t(adr), op) && op_table().kind[op] != 0 &&
            !c.exits_.count(uint32_t(adr)) &&
            cpu32::decode(uint32_t(adr), c.fetch_).op != cpu32::Op::Engine) {
            c.new_exits_.push_back(uint32_t(adr));
            c.exit_pending_ = true;
            c.stop_requested_ = true;
            uc_emu_stop(uc);
            return;
        }
        c.prev_insn_pc_ = c.insn_pc_;
        c.insn_pc_ = uint32_t(adr);
        c.cycles_ += kCyclesPerInstruction;
        if (adr < kFlashSize) c.cycles_ += c.s_.sim_module.flash_wait_states();
        c.instructions_++;
    }

    // The start of every block of translated code: the one place where the engine can stop
    // with all of the CPU's state in place. The block's words are looked at before it runs:
    // one the board takes over that is not an exit yet becomes one, and the engine stops
    // here, to translate the block afresh, ending in front of it. (Words inside an
    // instruction may become exits too; the engine never stops at them.)
    static void block(uc_engine *, uint64_t adr, uint32_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (c.in_stub_ || c.fetching_chip_) return;
        if (adr < kFlashSize && c.view_generation_ != c.s_.chip.generation()) {
            c.refresh_view_ = true;  // translate the flash's code afresh
            c.stop_requested_ = true;
            return;
        }
        if (c.scan_block(uint32_t(adr))) {
            c.stop_requested_ = true;
            return;
        }
        if (c.stepping_) return;
        uint16_t op = 0;
        c.opcode(uint32_t(adr), op);
        if (c.cycles_ >= c.budget_) {
            c.stop_requested_ = true;
        } else if (op == kBraSelf) {
            c.spinning_ = true;
            c.stop_requested_ = true;
        }
    }

    static void intr(uc_engine *uc, uint32_t intno, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        c.pending_exception_ = intno;
        uc_emu_stop(uc);
    }

    static bool unmapped(uc_engine *, uc_mem_type type, uint64_t adr, int, int64_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        c.fault_ = Fault::Bus;
        c.fault_adr_ = uint32_t(adr);
        c.fault_write_ = type == UC_MEM_WRITE_UNMAPPED;
        c.stop_requested_ = true;
        return false;
    }

    // A word or long operand at an odd address: an address error (after the access). A
    // store into the RAMs that leaves a word behind which the engine's translator cannot take
    // makes it an exit, before the engine may translate code there.
    static void aligned(uc_engine *uc, uc_mem_type type, uint64_t adr, int size, int64_t value,
                        void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (size > 1 && (adr & 1)) {
            c.address_fault(uc, uint32_t(adr), type == UC_MEM_WRITE);
            return;
        }
        if (type == UC_MEM_WRITE && c.stored_unsafe(uint32_t(adr), size, uint64_t(value))) {
            c.stop_requested_ = true;
            uc_emu_stop(uc);
        }
    }

    // Before every load from the flash: what the chip answers goes into the core's view of
    // it, so the load reads that.
    static void flash_read(uc_engine *uc, uc_mem_type, uint64_t adr, int size, int64_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (size > 1 && (adr & 1)) {
            c.address_fault(uc, uint32_t(adr), false);
            return;
        }
        for (uint64_t a = adr & ~1ull; a < adr + uint64_t(size) && a < kFlashSize; a += 2) {
            uint16_t w = c.s_.chip.read(uint32_t(a / 2), c.now_ns());
            if (c.flash_view_[a] != uint8_t(w >> 8) || c.flash_view_[a + 1] != uint8_t(w))
                c.view_generation_ = ~0ull;  // no longer the array: renewed before code runs
            c.flash_view_[a] = uint8_t(w >> 8);
            c.flash_view_[a + 1] = uint8_t(w);
            c.cycles_ += c.s_.sim_module.flash_wait_states();
        }
    }

    // A store to the flash (mapped read-only for the core) goes to the chip's command
    // interface instead; the engine then goes on without storing.
    static bool flash_write(uc_engine *uc, uc_mem_type, uint64_t adr, int size, int64_t value,
                            void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (size > 1 && (adr & 1)) {
            c.address_fault(uc, uint32_t(adr), true);
            return true;
        }
        c.cycles_ += c.s_.sim_module.flash_wait_states() * uint32_t(size > 2 ? 2 : 1);
        if (!c.s_.write(uint32_t(adr), size, uint32_t(value), c.now_ns())) {
            c.fault_ = Fault::Bus;
            c.fault_adr_ = uint32_t(adr);
            c.fault_write_ = true;
        }
        return true;
    }

    // The address space above 16 MiB: the bus at the address's low 24 bits.
    template <uint32_t Base>
    static uint64_t alias_read(uc_engine *uc, uint64_t offset, unsigned size, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t adr = Base + uint32_t(offset), value = 0;
        if (size > 1 && (adr & 1))
            c.address_fault(uc, adr, false);
        else if (!c.s_.read(adr & kAddressMask, int(size), value, c.now_ns()))
            c.bus_fault(uc, adr, false);
        return value;
    }

    template <uint32_t Base>
    static void alias_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value,
                            void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t adr = Base + uint32_t(offset);
        if (size > 1 && (adr & 1))
            c.address_fault(uc, adr, true);
        else if (!c.s_.write(adr & kAddressMask, int(size), uint32_t(value), c.now_ns()))
            c.bus_fault(uc, adr, true);
    }

    // The target's loads from the board's own page: what the bus answers at the 24-bit
    // address goes into the page before the load reads it (sr() puts its instruction back).
    static void stub_read(uc_engine *uc, uc_mem_type, uint64_t adr, int size, int64_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (c.in_stub_) return;
        uint32_t value = 0;
        if (!c.s_.read(uint32_t(adr) & kAddressMask, size, value, c.now_ns())) {
            c.bus_fault(uc, uint32_t(adr), false);
            return;
        }
        for (int i = 0; i < size && adr - kStubPage + uint64_t(i) < kPage; ++i)
            c.stub_[adr - kStubPage + uint64_t(i)] = uint8_t(value >> (8 * (size - 1 - i)));
    }

    static bool stub_write(uc_engine *uc, uc_mem_type, uint64_t adr, int size, int64_t value,
                           void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (!c.s_.write(uint32_t(adr) & kAddressMask, size, uint32_t(value), c.now_ns()))
            c.bus_fault(uc, uint32_t(adr), true);
        return true;
    }

    static uint64_t regs_read(uc_engine *uc, uint64_t offset, unsigned size, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t value = 0;
        uint32_t adr = kRegsPage + uint32_t(offset);
        if (size > 1 && (adr & 1))
            c.address_fault(uc, adr, false);
        else if (!c.s_.read(adr, int(size), value, c.now_ns()))
            c.bus_fault(uc, adr, false);
        return value;
    }

    static void regs_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value,
                           void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t adr = kRegsPage + uint32_t(offset);
        if (size > 1 && (adr & 1))
            c.address_fault(uc, adr, true);
        else if (!c.s_.write(adr, int(size), uint32_t(value), c.now_ns()))
            c.bus_fault(uc, adr, true);
    }

    // An access to the half of the internal RAM's page that is not the internal RAM.
    static void beside_iram(uc_engine *uc, uc_mem_type type, uint64_t adr, int, int64_t, void *ud) {
        static_cast<Core *>(ud)->bus_fault(uc, uint32_t(adr), type == UC_MEM_WRITE);
    }
};

Core::Core(Board::State &s) : s_(s), flash_view_(kFlashSize, 0xFF) {
    fetch_ = [this](uint32_t adr, uint16_t &w) { return opcode(adr, w); };
    op_table();  // built once, before any board runs
    if (uc_open(UC_ARCH_M68K, UC_MODE_BIG_ENDIAN, &uc_) != UC_ERR_OK)
        throw std::runtime_error("the CPU core (Unicorn, m68k) cannot be started");
    uc_ctl_set_cpu_model(uc_, UC_CPU_M68K_M68020);
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::code), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::block), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::intr), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(Hooks::unmapped), this, 1,
                0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::flash_read), this,
                kFlashBase, kFlashBase + kFlashSize - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(Hooks::flash_write), this,
                kFlashBase, kFlashBase + kFlashSize - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void *>(Hooks::aligned), this, kRamBase, kRamBase + kRamSize - 1);
    // The engine splits an odd word access to the module registers and the aliases into byte
    // accesses before their callbacks see it: the address error is found ahead of it.
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void *>(Hooks::aligned), this, kRegsPage, kRegsPage + kPage - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void *>(Hooks::aligned), this, kAliasBase, 0xFFFFFFFFu);
    uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_view_.data());
    uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, s_.ram.data());
    uc_mmio_map(uc_, kRegsPage, kPage, Hooks::regs_read, this, Hooks::regs_write, this);
    // The stub's page is mapped and its end is an exit whether or not the stub runs: the
    // engine wants one exit at least.
    stub_[0] = uint8_t(kMoveFromCcrD0 >> 8);
    stub_[1] = uint8_t(kMoveFromCcrD0);
    uc_mem_map_ptr(uc_, kStubPage, kPage, UC_PROT_READ | UC_PROT_EXEC, stub_.data());
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::stub_read), this,
                kStubPage, kStubPage + kPage - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(Hooks::stub_write), this,
                kStubPage, kStubPage + kPage - 1);
    constexpr uint32_t kAbove = kStubPage + kPage;
    uc_mmio_map(uc_, kAliasBase, kStubPage - kAliasBase, Hooks::alias_read<kAliasBase>, this,
                Hooks::alias_write<kAliasBase>, this);
    uc_mmio_map(uc_, kAbove, size_t(0x1'0000'0000ull - kAbove), Hooks::alias_read<kAbove>, this,
                Hooks::alias_write<kAbove>, this);
    uc_ctl_exits_enable(uc_);
    exits_.insert(kStubPage + 2);
    uint64_t stub_exit = kStubPage + 2;
    uc_ctl_set_exits(uc_, &stub_exit, 1);
    calibrate_context();
    map_memory();
}

Core::~Core() {
    if (context_) uc_context_free(context_);
    uc_close(uc_);
}

// The engine's CPU state lies in a saved context behind a header of its own: found by the
// registers written before, and taken only where SR, the condition codes and the PC sit where
// they are expected. Otherwise the board reads the condition codes by running its stub.
bool Core::calibrate_context() {
    if (uc_context_alloc(uc_, &context_) != UC_ERR_OK) return false;
    const uint32_t d0 = 0x5EC0DE01, d1 = 0x5EC0DE02, pc = 0x00123456, sr = 0x2715;
    set_reg(UC_M68K_REG_D0, d0);
    set_reg(UC_M68K_REG_D1, d1);
    set_reg(UC_M68K_REG_PC, pc);
    set_reg(UC_M68K_REG_SR, sr);
    uc_context_save(uc_, context_);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(context_);
    size_t size = uc_context_size(uc_);
    auto at = [&](size_t off) {
        uint32_t v = 0;
        std::memcpy(&v, p + off, 4);
        return v;
    };
    for (size_t base = 0; base + kCtxCcZ + 4 <= size + 64; base += 4) {
        if (at(base + kCtxD0) != d0 || at(base + 4) != d1) continue;
        if (at(base + kCtxPc) != pc || at(base + kCtxSr) != (sr & 0xFF00) ||
            at(base + kCtxCcOp) != kFlags || at(base + kCtxCcX) != 1 || at(base + kCtxCcC) != 1 ||
            at(base + kCtxCcZ) != 0 || at(base + kCtxCcN) != 0 || at(base + kCtxCcV) != 0)
            break;
        context_base_ = int(base);
        break;
    }
    set_reg(UC_M68K_REG_D0, 0);
    set_reg(UC_M68K_REG_D1, 0);
    set_reg(UC_M68K_REG_SR, 0x2700);
    return context_base_ >= 0;
}

// The condition codes from the engine's last operation and its operands, as the engine
// itself computes them.
uint32_t Core::ccr_from_context() {
    uc_context_save(uc_, context_);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(context_) + context_base_;
    auto at = [&](int off) {
        uint32_t v = 0;
        std::memcpy(&v, p + off, 4);
        return v;
    };
    uint32_t op = at(kCtxCcOp), x = at(kCtxCcX), n = at(kCtxCcN), z = at(kCtxCcZ), v = at(kCtxCcV),
             c = at(kCtxCcC);
    if (op >= kAddB && op < kSubB) {
        uint32_t res = n, src2 = v, src1 = uint32_t(extend(res - src2, op - kAddB));
        c = x;
        z = n;
        v = (res ^ src1) & ~(src1 ^ src2);
    } else if (op >= kSubB && op < kCmpB) {
        uint32_t res = n, src2 = v, src1 = uint32_t(extend(res + src2, op - kSubB));
        c = x;
        z = n;
        v = (res ^ src1) & (src1 ^ src2);
    } else if (op >= kCmpB && op < kLogic) {
        uint32_t src1 = n, src2 = v, res = uint32_t(extend(src1 - src2, op - kCmpB));
        n = res;
        z = res;
        c = src1 < src2;
        v = (res ^ src1) & (src1 ^ src2);
    } else if (op == kLogic) {
        c = v = 0;
        z = n;
    }
    return (x ? 0x10 : 0) | (n >> 31) << 3 | (z == 0 ? 0x04 : 0) | (v >> 31) << 1 | (c ? 1 : 0);
}

// The internal RAM goes into the core's map as the 4 KiB page that holds it; the page's other
// half is watched and ends every access in a bus error. Where that page would overlap the
// flash, the external RAM or the module registers, the core keeps seeing those (the
// background commands see the internal RAM there, as the chip gives it priority): the
// engine cannot map less than a page.
void Core::map_memory() {
    scanned_.clear();
    if (iram_page_) {
        uint32_t page = *iram_page_;
        uc_mem_unmap(uc_, page, kPage);
        for (uc_hook h : iram_hooks_) uc_hook_del(uc_, h);
        iram_hooks_.clear();
        iram_page_.reset();
        if (s_.ram_half) {  // the external RAM's page back in place
            std::memcpy(&s_.ram[s_.ram_half_at], s_.ram_half, kIramSize);
            s_.ram_half = nullptr;
            uc_mem_map_ptr(uc_, page, kPage, UC_PROT_ALL, &s_.ram[page - kRamBase]);
        }
        uc_ctl_remove_cache(uc_, page, page + kPage);
    }
    if (!s_.iram_enabled()) return;
    uint32_t base = s_.iram_base();
    uint32_t page = base & ~(kPage - 1);
    if (overlaps(page, kFlashBase, kFlashSize) || page == kRegsPage) return;
    bool in_ram = overlaps(page, kRamBase, kRamSize);
    iram_page_ptr_ = base & kIramSize ? s_.iram.below : s_.iram.bytes.data();
    uint8_t *margin = base & kIramSize ? s_.iram.below : s_.iram.above;
    uint32_t other = base & kIramSize ? page : page + kIramSize;
    if (in_ram) {
        uc_mem_unmap(uc_, page, kPage);  // that page of the external RAM's block
        std::memcpy(margin, &s_.ram[other - kRamBase], kIramSize);
        s_.ram_half = margin;
        s_.ram_half_at = other - kRamBase;
    }
    if (uc_mem_map_ptr(uc_, page, kPage, UC_PROT_ALL, iram_page_ptr_) != UC_ERR_OK) return;
    iram_page_ = page;
    uc_hook h;
    if (!in_ram && uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE | UC_HOOK_MEM_FETCH,
                               reinterpret_cast<void *>(Hooks::beside_iram), this, other,
                               other + kIramSize - 1) == UC_ERR_OK)
        iram_hooks_.push_back(h);
    if (uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void *>(Hooks::aligned), this, base,
                    base + kIramSize - 1) == UC_ERR_OK)
        iram_hooks_.push_back(h);
    uc_ctl_remove_cache(uc_, page, page + kPage);
}

void Core::forget_code(uint32_t from, uint32_t to) {
    uc_ctl_remove_cache(uc_, from, to);
    scanned_.clear();
}

void Core::bus_fault(uc_engine *uc, uint32_t adr, bool write) {
    if (fault_ == Fault::Address) return;  // the odd word access that caused it comes first
    fault_ = Fault::Bus;
    fault_adr_ = adr;
    fault_write_ = write;
    stop_requested_ = true;
    uc_emu_stop(uc);
}

void Core::address_fault(uc_engine *uc, uint32_t adr, bool write) {
    if (fault_ != Fault::None) return;
    fault_ = Fault::Address;
    fault_adr_ = adr;
    fault_write_ = write;
    stop_requested_ = true;  // the next instruction does not start
    uc_emu_stop(uc);
}

bool Core::opcode(uint32_t adr, uint16_t &op) const {
    const uint8_t *p;
    if (iram_page_ && adr - *iram_page_ < kPage - 1)
        p = iram_page_ptr_ + (adr - *iram_page_);
    else if (adr - kRamBase < kRamSize - 1) {
        op = uint16_t(*s_.ram_at(adr - kRamBase) << 8 | *s_.ram_at(adr + 1 - kRamBase));
        return true;
    } else if (adr < kFlashSize - 1)
        p = &flash_view_[adr];
    else
        return false;
    op = uint16_t(p[0] << 8 | p[1]);
    return true;
}

// The engine's SR register leaves out the condition codes, which it keeps apart.
uint32_t Core::sr() {
    uint32_t system = reg(UC_M68K_REG_SR) & 0xFF00;
    if (context_base_ >= 0) return system | ccr_from_context();
    uint32_t pc = reg(UC_M68K_REG_PC), d0 = reg(UC_M68K_REG_D0);
    // The stub's end is one of the exits: the engine stops behind its one instruction. (A
    // count of instructions would do too, but the engine drops all its translated code
    // whenever it starts without one after a start with one.)
    stub_[0] = uint8_t(kMoveFromCcrD0 >> 8);  // a target load may have filled the page
    stub_[1] = uint8_t(kMoveFromCcrD0);
    in_stub_ = true;
    uc_emu_start(uc_, kStubPage, kNoEnd, 0, 0);
    in_stub_ = false;
    uint32_t ccr = reg(UC_M68K_REG_D0) & 0x1F;
    set_reg(UC_M68K_REG_D0, d0);
    set_reg(UC_M68K_REG_PC, pc);
    return system | ccr;
}

uint32_t Core::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Core::set_reg(int id, uint32_t value) {
    uc_reg_write(uc_, id, &value);
}

// The engine keeps the inactive stack pointer to itself: it is put in place by a switch of
// the S bit, and read back the same way.
void Core::set_sr_and_stacks(uint32_t sr, uint32_t ssp, uint32_t usp) {
    sr &= kSrMask;  // no master stack on a CPU32, and no other bits
    bool s = sr & 0x2000;
    set_reg(UC_M68K_REG_SR, sr ^ 0x2000);
    set_reg(UC_M68K_REG_A7, s ? usp : ssp);
    set_reg(UC_M68K_REG_SR, sr);
    set_reg(UC_M68K_REG_A7, s ? ssp : usp);
}

uint32_t Core::inactive_stack() {
    uint32_t sr = reg(UC_M68K_REG_SR), active = reg(UC_M68K_REG_A7);
    set_reg(UC_M68K_REG_SR, sr ^ 0x2000);
    uint32_t other = reg(UC_M68K_REG_A7);
    set_reg(UC_M68K_REG_A7, other);
    set_reg(UC_M68K_REG_SR, sr);
    set_reg(UC_M68K_REG_A7, active);
    return other;
}

// The SR with its condition codes (the engine's SR register alone leaves them out), written
// back with them.
void Core::set_ccr(uint32_t ccr) {
    uint32_t sr = this->sr();
    set_reg(UC_M68K_REG_SR, (sr & 0xFF00) | (ccr & 0x1F));
}

void Core::load_registers() {
    const Cpu &cpu = s_.cpu;
    for (int i = 0; i < 8; ++i) set_reg(UC_M68K_REG_D0 + i, cpu.d[size_t(i)]);
    for (int i = 0; i < 7; ++i) set_reg(UC_M68K_REG_A0 + i, cpu.a[size_t(i)]);
    bool s = cpu.sr & 0x2000;
    set_sr_and_stacks(cpu.sr & 0xFFFF, s ? cpu.a[7] : cpu.ssp, s ? cpu.usp : cpu.a[7]);
    set_reg(UC_M68K_REG_PC, cpu.pc);
}

void Core::store_registers() {
    Cpu &cpu = s_.cpu;
    for (int i = 0; i < 8; ++i) cpu.d[size_t(i)] = reg(UC_M68K_REG_D0 + i);
    for (int i = 0; i < 8; ++i) cpu.a[size_t(i)] = reg(UC_M68K_REG_A0 + i);
    uint32_t sr = this->sr();
    cpu.sr = sr;
    uint32_t other = inactive_stack();
    (sr & 0x2000 ? cpu.ssp : cpu.usp) = cpu.a[7];
    (sr & 0x2000 ? cpu.usp : cpu.ssp) = other;
    cpu.pc = reg(UC_M68K_REG_PC);
}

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
    uint32_t rate = s_.sim_module.final_clock_hz();
    if (hz_ == rate || cycles_ < cycles_until(s_.sim_module.clock_change_at())) return;
    base_ns_ = now_ns();
    cycles_ = 0;
    hz_ = rate;
}

// The time up to which the core may run at its current rate.
uint64_t Core::rate_holds_until(uint64_t t) const {
    if (hz_ == s_.sim_module.final_clock_hz()) return t;
    return std::min(t, s_.sim_module.clock_change_at());
}

void Core::stop(bool halt) {
    stop_at_ = now_ns();
    stop_halts_ = halt;
}

void Core::double_fault(uint32_t fault_adr, uint32_t insn_adr, uint32_t sp) {
    s_.cpu.far = fault_adr;
    s_.cpu.pcc = insn_adr;
    s_.cpu.atemp = sp;
    stop(!s_.bdm_enabled);
}

// Exception processing as the CPU32 does it. pc goes into the frame; for bus and address
// errors fault_adr is the address of the failed access; insn_adr is the address of the
// instruction that caused it (format $2 and $C frames; ~0: pc). false: it ended in a double
// bus fault.
bool Core::exception(unsigned vector, uint32_t pc, uint32_t fault_adr, bool fault_write,
                     uint32_t insn_adr) {
    exceptions_++;
    if (insn_adr == ~0u) insn_adr = pc;
    bool fault = vector == kBusErrorVector || vector == kAddressErrorVector;
    uint32_t sr = this->sr();
    bool s = sr & 0x2000;
    uint32_t active = reg(UC_M68K_REG_A7), other = inactive_stack();
    uint32_t ssp = s ? active : other, usp = s ? other : active;

    // Format 2 carries the address of the instruction that caused the exception.
    bool format2 = vector == kZeroDivideVector || vector == kChkVector || vector == kTrapccVector ||
                   vector == kTraceVector;
    unsigned words = fault ? 12 : format2 ? 6 : 4;
    uint16_t format = fault ? 0xC : format2 ? 0x2 : 0x0;
    uint32_t sp = ssp - words * 2;
    if (fault) {
        s_.cpu.far = fault_adr;
        s_.cpu.pcc = insn_adr;
        s_.cpu.atemp = sp;
    }
    uint64_t now = now_ns();
    bool ok = !(sp & 1);
    auto put = [&](uint32_t at, int size, uint32_t v) { ok = ok && s_.write(at, size, v, now); };
    put(sp, 2, sr);
    put(sp + 2, 4, pc);
    put(sp + 6, 2, uint32_t(format << 12 | vector * 4));
    if (format2) put(sp + 8, 4, insn_adr);
    if (fault) {
        put(sp + 8, 4, fault_adr);                  // faulted address
        put(sp + 12, 4, 0);                         // data output buffer
        put(sp + 16, 4, insn_adr);                  // current instruction PC
        put(sp + 20, 2, 0);                         // internal transfer count
        put(sp + 22, 2, fault_write ? 0 : 0x0040);  // special status word: RW bit
    }
    uint32_t handler = 0;
    ok = ok && s_.read(s_.cpu.vbr + vector * 4, 4, handler, now);
    if (!ok) {
        if (fault || in_fault_processing_) {
            double_fault(sp, insn_adr, sp);
            return false;
        }
        in_fault_processing_ = true;
        bool taken = exception(kBusErrorVector, pc, sp, true, insn_adr);
        in_fault_processing_ = false;
        return taken;
    }
    if (handler & 1) {  // address error at the first prefetch
        if (fault || in_fault_processing_) {
            double_fault(handler, insn_adr, sp);
            return false;
        }
        set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
        return exception(kAddressErrorVector, handler, handler, false, insn_adr);
    }
    set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
    set_reg(UC_M68K_REG_PC, handler);
    return true;
}

bool Core::return_from_exception() {
    uint32_t sp = reg(UC_M68K_REG_A7), sr = 0, pc = 0, fv = 0;
    uint32_t at = insn_pc_;
    if (!(this->sr() & 0x2000)) return exception(kPrivilegeVector, at);
    uint64_t now = now_ns();
    if ((sp & 1) != 0) return exception(kAddressErrorVector, at, sp, false, at);
    if (!s_.read(sp, 2, sr, now) || !s_.read(sp + 2, 4, pc, now) || !s_.read(sp + 6, 2, fv, now))
        return exception(kBusErrorVector, at, sp, false, at);
    unsigned size;
    switch (fv >> 12) {
        case 0x0:
            size = 8;
            break;
        case 0x2:
            size = 12;
            break;
        case 0xC:
            size = 24;
            break;
        default:
            return exception(kFormatErrorVector, at);
    }
    uint32_t usp = inactive_stack();
    set_sr_and_stacks(sr, sp + size, usp);
    set_reg(UC_M68K_REG_PC, pc);
    if (pc & 1) return exception(kAddressErrorVector, pc, pc, false, at);
    return true;
}

// Instruction fetches from the flash read what the chip answers, codes or status while it is
// in autoselect, programming or erasing (recalled: the documented behaviour as far as we know
// it). The engine translates code from the core's view of the flash, which holds the array:
// while the chip answers otherwise, code in the flash runs one instruction per start of the
// engine, fetched from the chip (begin_fetch_from_chip before the start, end_fetch_from_chip
// after it); the code hook stops the engine in front of an instruction in the flash once the
// chip answers otherwise. (The core has no prefetch: the instruction behind a write that puts
// the chip into such a mode is fetched from the chip.)
bool Core::chip_answers_fetch() {
    return !s_.chip.reads_array(now_ns());
}

// Before a start of the engine at pc. true: the instruction there comes from the chip, and
// the engine is to run only it. Its words are what the chip answers (as many as the longest
// instruction has, one read each), put into the view for the engine to translate afresh; the
// exits that the array has there (BGND, MOVEC) are no exits meanwhile. Once the chip reads the
// array again, the view gets it back.
bool Core::begin_fetch_from_chip(uint32_t pc) {
    if (pc >= kFlashSize) return false;
    if (!chip_answers_fetch()) {
        if (view_generation_ != s_.chip.generation()) refresh_flash_view();
        return false;
    }
    constexpr uint32_t kLongestInstruction = 22;
    uint32_t from = pc & ~1u, end = std::min(from + kLongestInstruction, kFlashSize);
    for (uint32_t a = from; a < end; a += 2) {
        uint16_t w = s_.chip.read(a / 2, now_ns());
        flash_view_[a] = uint8_t(w >> 8);
        flash_view_[a + 1] = uint8_t(w);
    }
    view_generation_ = ~0ull;  // renewed once the chip reads the array again
    auto first = exits_.lower_bound(from), last = exits_.lower_bound(end);
    if (first != last) {
        std::vector<uint64_t> list(exits_.begin(), first);
        list.insert(list.end(), last, exits_.end());
        uc_ctl_set_exits(uc_, list.data(), list.size());
        exits_hidden_ = true;
    }
    uc_ctl_remove_cache(uc_, from, end);
    fetching_chip_ = true;
    fetch_instructions_ = instructions_;
    return true;
}

// After the engine ran the one instruction: the exits back, and time passes even if the
// engine would not execute it.
void Core::end_fetch_from_chip() {
    fetching_chip_ = false;
    if (exits_hidden_) {
        std::vector<uint64_t> list(exits_.begin(), exits_.end());
        uc_ctl_set_exits(uc_, list.data(), list.size());
        exits_hidden_ = false;
    }
    if (instructions_ == fetch_instructions_) cycles_ += kCyclesPerInstruction;
}

void Core::refresh_flash_view() {
    std::memcpy(flash_view_.data(), s_.chip.array().data(), kFlashSize);
    view_generation_ = s_.chip.generation();
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    scanned_.clear();
    find_flash_exits();
    guard_translator(kFlashBase, kFlashBase + kFlashSize);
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

// The instructions of the block at adr that the board takes over and that are no exits yet:
// noted for the engine's next start. true: there are such. (The engine does not tell a
// block's size to the block hook on m68k: the board follows the instructions up to the first
// that ends a block, a jump, a branch or a trap, or to a page's length, as the engine ends
// its blocks.)
bool Core::scan_block(uint32_t adr) {
    if ((adr & 1) || scanned_.count(adr)) return false;  // an odd one: an address error
    const OpTable &table = op_table();
    bool found = false;
    uint32_t a = adr;
    while (a - adr < kPage) {
        uint16_t op = 0;
        if (!opcode(a, op)) break;
        if (table.kind[op] != 0 && !exits_.count(a) &&
            (table.kind[op] == 1 || cpu32::decode(a, fetch_).op != cpu32::Op::Engine)) {
            new_exits_.push_back(a);
            found = true;
        }
        unsigned words = cpu32::length(a, fetch_);
        a += 2 * words;
        if (words == 0 || table.kind[op] == 1 || ends_block(op)) break;
    }
    if (!found) {
        scanned_.insert(adr);
        translated_ += a - adr + kBlockOverhead;
    }
    return found;
}

// The engine's buffer of translated code fills as it translates, and the engine empties it
// by itself when it is full: in the middle of a run, after which it crashes (a stale jump
// from the block it came from, or a stale page lock). So the board empties the buffer long
// before, between two starts, after a bound of code has been translated. The bound counts
// every block the board saw for the first time since it last forgot code (an estimate from
// above: a block may have been there before) and the blocks at the exits, at about 50 bytes
// of host code a byte of target code (at the engine's 1 GiB buffer, 20 MiB of target code;
// measured: a run of straight-line code rewritten before every start crashed after 20 MB),
// and flushes at a tenth of that. Not counted: code
// that the target itself rewrites as it runs, over and over, which the engine translates
// afresh without the board seeing a new block.
void Core::flush_code() {
    uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
    scanned_.clear();
    translated_ = 0;
    flushes_++;
}

bool Core::is_exit(uint32_t adr) const {
    return exits_.count(adr) != 0;
}

void Core::set_exits() {
    std::vector<uint64_t> list(exits_.begin(), exits_.end());
    uc_ctl_set_exits(uc_, list.data(), list.size());
}

// The instructions that the board carries out are exits of the engine: it ends its
// translated blocks in front of them and stops there, with all of the CPU's state in place.
// They are found in the blocks the engine is about to run (scan_block), so that data never
// becomes one. The memory in [from, to) changed: the exits in it that no longer hold such a
// word are dropped.
void Core::find_exits(uint32_t from, uint32_t to) {
    bool changed = false;
    for (auto it = exits_.lower_bound(from & ~1u); it != exits_.end() && *it < to;) {
        uint32_t a = *it;
        if (a == kStubPage + 2 || cpu32::decode(a, fetch_).op != cpu32::Op::Engine) {
            ++it;
            continue;
        }
        it = exits_.erase(it);
        uc_ctl_remove_cache(uc_, a, a + 2);
        changed = true;
    }
    if (changed) set_exits();
}

void Core::find_flash_exits() {
    find_exits(kFlashBase, kFlashBase + kFlashSize);
}

// The engine translates a block before its block hook sees it, and its translator crashes on
// a few F-line words (cpu32::translator_unsafe): those become exits wherever they stand in
// memory the engine may run, before it can translate them, at odd addresses too (a jump to
// one is translated before its address error is found). The words that begin in [from - 1,
// to): noted for the next start of the engine.
void Core::guard_translator(uint32_t from, uint32_t to) {
    for (uint32_t a = from ? from - 1 : 0; a < to;) {
        uint32_t run = 1;
        const uint8_t *p = view(a, run);
        run = std::min(run, to - a);
        for (uint32_t i = 0; p && i < run; ++i) {
            uint16_t op = 0;
            if ((p[i] & 0xFE) == 0xF2 && opcode(a + i, op) && cpu32::translator_unsafe(op) &&
                !exits_.count(a + i))
                new_exits_.push_back(a + i);
        }
        a += run;
    }
}

// The memory the core sees at adr, and how many bytes from there lie in one piece; nullptr
// where it sees none.
const uint8_t *Core::view(uint32_t adr, uint32_t &run) const {
    if (iram_page_ && adr - *iram_page_ < kPage) {
        run = *iram_page_ + kPage - adr;
        return iram_page_ptr_ + (adr - *iram_page_);
    }
    if (adr - kRamBase < kRamSize) {  // outside the internal RAM's page: the array itself
        uint32_t end = kRamBase + kRamSize;
        if (iram_page_ && *iram_page_ > adr && *iram_page_ < end) end = *iram_page_;
        run = end - adr;
        return &s_.ram[adr - kRamBase];
    }
    if (adr < kFlashSize) {
        run = kFlashSize - adr;
        return &flash_view_[adr];
    }
    return nullptr;
}

// A store of size bytes at adr (value: the bytes, the first in the highest) by the target's
// code: true when a word that it leaves behind is one the translator cannot take.
bool Core::stored_unsafe(uint32_t adr, int size, uint64_t value) {
    // Only a word that begins with a stored byte is new: the one across the byte before was
    // there already, and made an exit then.
    bool candidate = false;
    for (int i = 0; i < size; ++i) candidate |= ((value >> (8 * i)) & 0xFE) == 0xF2;
    if (!candidate) return false;
    bool found = false;
    for (uint32_t a = adr; a < adr + uint32_t(size); ++a) {
        uint16_t old = 0;
        if (!opcode(a, old)) continue;
        uint16_t w = 0;
        for (uint32_t k = 0; k < 2; ++k) {
            uint32_t b = a + k;
            uint8_t byte = b >= adr && b < adr + uint32_t(size)
                               ? uint8_t(value >> (8 * (adr + uint32_t(size) - 1 - b)))
                               : uint8_t(old >> (8 * (1 - k)));
            w = uint16_t(w << 8 | byte);
        }
        if (cpu32::translator_unsafe(w) && !exits_.count(a)) {
            new_exits_.push_back(a);
            found = true;
        }
    }
    return found;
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

void Core::breakpoint() {
    spinning_ = false;
    exception(kBreakpointVector, reg(UC_M68K_REG_PC));
}

// Exits found while the engine ran: in place for its next start.
void Core::add_new_exits() {
    if (new_exits_.empty()) return;
    for (uint32_t a : new_exits_) {
        exits_.insert(a);
        uc_ctl_remove_cache(uc_, a, a + 2);
    }
    new_exits_.clear();
    set_exits();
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
    uint32_t pc = reg(UC_M68K_REG_PC);
    uint32_t trace = reg(UC_M68K_REG_SR) & 0xC000;  // T1, T0
    if (!tracing_ && trace) return run_traced(trace == 0x4000);
    if (pc & 1) {
        exception(kAddressErrorVector, pc, pc, false, insn_pc_);
        return true;
    }
    bool from_chip = begin_fetch_from_chip(pc);
    if (from_chip) {
        // The word the chip answers, as the CPU32 decodes it: the board's own, or one
        // instruction on the engine.
        cpu32::Insn insn = cpu32::decode(pc, fetch_);
        if (insn.op != cpu32::Op::Engine) {
            end_fetch_from_chip();
            insn_pc_ = pc;
            carry_out(pc, insn);
            return true;
        }
    } else if (is_exit(pc)) {  // the engine would not start at its own exit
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
    }
    // Every start translates the blocks at the exits afresh; past a bound, the translated
    // code goes while the engine does not run.
    translated_ += kBlockOverhead * exits_.size();
    if (translated_ > kFlushBytes) flush_code();
    uint64_t cycles = cycles_;
    uc_err err = uc_emu_start(uc_, pc, kNoEnd, 0, stepping_ || from_chip ? 1 : 0);
    if (from_chip) end_fetch_from_chip();
    uint32_t now_pc = reg(UC_M68K_REG_PC);
    bool rescan = !new_exits_.empty();  // the block hook found exits: translated afresh
    add_new_exits();
    if (err == UC_ERR_FETCH_PROT && fault_ != Fault::Bus) {  // code in an alias (kAliasBase)
        fault_ = Fault::Bus;
        fault_adr_ = now_pc;
        fault_write_ = false;
    }
    if (fault_ == Fault::Address) {
        exception(kAddressErrorVector, now_pc, fault_adr_, fault_write_, insn_pc_);
        return true;
    }
    if (fault_ == Fault::Bus || err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED) {
        exception(kBusErrorVector, now_pc, fault_adr_, fault_write_, insn_pc_);
        return true;
    }
    if (pending_exception_) {
        engine_exception(*pending_exception_, now_pc);
        return true;
    }
    if (err != UC_ERR_OK) {
        double_fault(now_pc, insn_pc_, reg(UC_M68K_REG_A7));  // the engine cannot go on
        return false;
    }
    if (is_exit(now_pc) && (now_pc & 1)) {  // a jump to an odd address
        exception(kAddressErrorVector, now_pc, now_pc, false, insn_pc_);
        return true;
    }
    if (exit_pending_ || is_exit(now_pc)) {
        cpu32::Insn insn = cpu32::decode(now_pc, fetch_);
        if (insn.op != cpu32::Op::Engine) {
            if (!stepping_ || now_pc == pc) {
                insn_pc_ = now_pc;
                carry_out(now_pc, insn);
            }
            return true;
        }
        if (is_exit(now_pc) && now_pc != kStubPage + 2) {
            // The word there is no longer one the board carries out (memory changed or went
            // away): no exit any more, and the engine goes on there. (Its block at the exit
            // goes with all the others: where the memory went away, the engine cannot find
            // it by its address.)
            exits_.erase(now_pc);
            set_exits();
            flush_code();
            return true;
        }
    }
    bool stopped_by_hook = rescan || refresh_view_ || spinning_ || stepping_ || from_chip ||
                           cycles_ >= budget_ || (now_pc < kFlashSize && chip_answers_fetch());
    if (stopped_by_hook) return true;
    if (cycles_ == cycles && now_pc == pc) {
        // The engine did not move on: once with its translated code gone, then no
        // instruction of this word runs on it.
        if (stalled_at_ != pc) {
            stalled_at_ = pc;
            flush_code();
            return true;
        }
        stalled_at_ = ~0u;
        exception(kIllegalVector, pc);
        return true;
    }
    stalled_at_ = ~0u;
    spinning_ = true;  // STOP: waits for an interrupt that never comes
    return true;
}

// An exception the engine raised at the instruction at insn_pc_.
void Core::engine_exception(unsigned n, uint32_t now_pc) {
    uint32_t at = insn_pc_;
    if (n == kExcpRte) {
        return_from_exception();
    } else if (n >= kTrap0Vector && n < kTrap0Vector + 16) {
        exception(n, at + 2);
    } else if (n == kZeroDivideVector || n == kChkVector || n == kTrapccVector) {
        unsigned words = cpu32::trap_length(at, fetch_);
        exception(n, words ? at + 2 * words : now_pc, 0, false, at);
    } else if (n == kIllegalVector || n == kPrivilegeVector || n == kLineAVector ||
               n == kLineFVector) {
        exception(n, at);
    } else if (n < 256) {
        exception(n, now_pc);
    } else {
        exception(kIllegalVector, at);
    }
}

// The instructions of the CPU32 that the 68020 core does not do as it does.
void Core::carry_out(uint32_t pc, const cpu32::Insn &insn) {
    cycles_ += kCyclesPerInstruction;
    instructions_++;
    uint16_t op = 0;
    opcode(pc, op);
    switch (insn.op) {
        case cpu32::Op::Bgnd:
            if (s_.bdm_enabled) {
                set_reg(UC_M68K_REG_PC, pc + 2);
                s_.cpu.pcc = pc;
                stop(false);
            } else {
                exception(kIllegalVector, pc);
            }
            return;
        case cpu32::Op::Movec:
            movec(pc, op);
            return;
        case cpu32::Op::Cmp2:
            cmp2(pc, insn.words);
            return;
        case cpu32::Op::SrWrite:
            sr_write(pc, insn.words);
            return;
        case cpu32::Op::LineF:
            exception(kLineFVector, pc);
            return;
        case cpu32::Op::Tbl:
            tbl(pc, insn.words);
            return;
        case cpu32::Op::Lpstop:
            lpstop(pc);
            return;
        case cpu32::Op::Trap: {
            uint32_t next = pc + 2 * insn.words;
            unsigned cc = op == 0x4E76 ? 9 : (op >> 8) & 15;  // TRAPV: VS
            set_reg(UC_M68K_REG_PC, next);
            if (condition(cc, this->sr())) exception(kTrapccVector, next, 0, false, pc);
            return;
        }
        case cpu32::Op::Bkpt:  // the breakpoint-acknowledge cycle finds nothing
        case cpu32::Op::Illegal:
        case cpu32::Op::Engine:
            exception(kIllegalVector, pc);
            return;
    }
}

// MOVEC: the CPU32 has SFC, DFC, USP and VBR; supervisor mode only.
void Core::movec(uint32_t pc, uint16_t op) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t ext = 0;
    uint32_t v = 0;
    if (!s_.read(pc + 2, 2, v, now_ns())) {
        exception(kBusErrorVector, pc, pc + 2, false);
        return;
    }
    ext = uint16_t(v);
    int rn = (ext & 0x8000 ? UC_M68K_REG_A0 : UC_M68K_REG_D0) + ((ext >> 12) & 7);
    uint32_t *control = nullptr;
    switch (ext & 0x0FFF) {
        case 0x000:
            control = &s_.cpu.sfc;
            break;
        case 0x001:
            control = &s_.cpu.dfc;
            break;
        case 0x801:
            control = &s_.cpu.vbr;
            break;
        case 0x800:
            break;  // USP
        default:
            exception(kIllegalVector, pc);
            return;
    }
    uint32_t mask = control == &s_.cpu.sfc || control == &s_.cpu.dfc ? 7 : 0xFFFFFFFF;
    if (op == kMovecFrom) {
        set_reg(rn, control ? *control : inactive_stack());
    } else if (control) {
        *control = reg(rn) & mask;
    } else {
        uint32_t value = reg(rn);
        set_sr_and_stacks(sr, reg(UC_M68K_REG_A7), value);
    }
    set_reg(UC_M68K_REG_PC, pc + 4);
}

// The effective address in bits 5-0 of op, its extension words from at: the address, or a
// register's or an immediate operand's value. false: no address a CPU32 has for it.
bool Core::effective_address(uint32_t, uint16_t op, unsigned size, uint32_t at, uint32_t &adr,
                             bool &is_value, uint32_t &value) {
    unsigned mode = (op >> 3) & 7, r = op & 7;
    is_value = false;
    uint64_t now = now_ns();
    auto word = [&](uint32_t a, uint32_t &w) { return s_.read(a, 2, w, now); };
    auto areg = [&](unsigned n) { return reg(UC_M68K_REG_A0 + int(n)); };
    uint32_t w = 0, w2 = 0;
    switch (mode) {
        case 0:
            is_value = true;
            value = reg(UC_M68K_REG_D0 + int(r));
            return true;
        case 1:
            is_value = true;
            value = areg(r);
            return true;
        case 2:
            adr = areg(r);
            return true;
        case 3: {
            adr = areg(r);
            uint32_t step = size == 1 && r == 7 ? 2 : size;
            set_reg(UC_M68K_REG_A0 + int(r), adr + step);
            return true;
        }
        case 4: {
            uint32_t step = size == 1 && r == 7 ? 2 : size;
            adr = areg(r) - step;
            set_reg(UC_M68K_REG_A0 + int(r), adr);
            return true;
        }
        case 5:
            if (!word(at, w)) return false;
            adr = areg(r) + uint32_t(int16_t(w));
            return true;
        case 7:
            switch (r) {
                case 0:
                    if (!word(at, w)) return false;
                    adr = uint32_t(int16_t(w));
                    return true;
                case 1:
                    if (!word(at, w) || !word(at + 2, w2)) return false;
                    adr = w << 16 | w2;
                    return true;
                case 2:
                    if (!word(at, w)) return false;
                    adr = at + uint32_t(int16_t(w));
                    return true;
                case 4:
                    is_value = true;
                    if (size == 4) {
                        if (!word(at, w) || !word(at + 2, w2)) return false;
                        value = w << 16 | w2;
                    } else {
                        if (!word(at, w)) return false;
                        value = size == 1 ? w & 0xFF : w;
                    }
                    return true;
                case 3:
                    break;
                default:
                    return false;
            }
            break;
        default:
            break;
    }
    // (d8,An,Xn), (bd,An,Xn) and the same with the PC.
    if (!word(at, w)) return false;
    uint16_t ext = uint16_t(w);
    if (cpu32::ea_words(mode, r, size, ext) < 0) return false;
    uint32_t base = mode == 6 ? areg(r) : at;
    uint32_t x = (ext & 0x8000) ? areg((ext >> 12) & 7) : reg(UC_M68K_REG_D0 + ((ext >> 12) & 7));
    if (!(ext & 0x0800)) x = uint32_t(int16_t(x));
    x <<= (ext >> 9) & 3;
    if (!(ext & 0x0100)) {
        adr = base + x + uint32_t(int8_t(ext));
        return true;
    }
    if (ext & 0x0080) base = 0;
    if (ext & 0x0040) x = 0;
    uint32_t bd = 0;
    unsigned bd_size = (ext >> 4) & 3;
    if (bd_size == 2) {
        if (!word(at + 2, w)) return false;
        bd = uint32_t(int16_t(w));
    } else if (bd_size == 3) {
        if (!word(at + 2, w) || !word(at + 4, w2)) return false;
        bd = w << 16 | w2;
    }
    adr = base + x + bd;
    return true;
}

// CMP2 and CHK2: Rn against the bounds pair at the address, lower bound first. Z: Rn is
// either bound; C: Rn lies outside them (the bounds taken as signed or unsigned alike: Rn -
// lower beyond upper - lower). An address register is compared in 32 bits with the bounds
// sign-extended. X, N and V stay as they were. CHK2 out of bounds: the CHK exception.
void Core::cmp2(uint32_t pc, unsigned words) {
    uint16_t op = 0, ext = 0;
    opcode(pc, op);
    opcode(pc + 2, ext);
    unsigned size = 1u << ((op >> 9) & 3);
    unsigned mode = (op >> 3) & 7, r = op & 7;
    bool control = mode == 2 || mode == 5 || mode == 6 || (mode == 7 && r <= 3);
    uint32_t adr = 0, value = 0;
    bool is_value = false;
    if (!control || !effective_address(pc, op, size, pc + 4, adr, is_value, value) || is_value) {
        exception(kIllegalVector, pc);
        return;
    }
    uint64_t now = now_ns();
    if (size > 1 && (adr & 1)) {
        exception(kAddressErrorVector, pc, adr, false, pc);
        return;
    }
    uint32_t lower = 0, upper = 0;
    if (!s_.read(adr, int(size), lower, now)) {
        exception(kBusErrorVector, pc, adr, false, pc);
        return;
    }
    if (!s_.read(adr + size, int(size), upper, now)) {
        exception(kBusErrorVector, pc, adr + size, false, pc);
        return;
    }
    bool address = ext & 0x8000;
    uint32_t rn = reg((address ? UC_M68K_REG_A0 : UC_M68K_REG_D0) + ((ext >> 12) & 7));
    uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    if (address) {
        unsigned index = size == 1 ? 0 : size == 2 ? 1 : 2;
        lower = uint32_t(extend(lower, index));
        upper = uint32_t(extend(upper, index));
        mask = 0xFFFFFFFF;
    }
    rn &= mask;
    lower &= mask;
    upper &= mask;
    bool z = rn == lower || rn == upper;
    bool c = ((rn - lower) & mask) > ((upper - lower) & mask);
    uint32_t ccr = this->sr() & 0x1A;
    set_ccr(ccr | (z ? 0x04 : 0) | (c ? 0x01 : 0));
    uint32_t next = pc + 2 * words;
    set_reg(UC_M68K_REG_PC, next);
    if (c && (ext & 0x0800)) exception(kChkVector, next, 0, false, pc);
}

// TBLU, TBLS, TBLUN and TBLSN (CPU32 Reference Manual, section 4): the entries E(n) and
// E(n+1) of a table at <ea> (n = Dx[15:8], scaled by the size) or the registers Dym and Dyn,
// interpolated with the fraction f = Dx[7:0]: E(n) x 256 + (E(n+1) - E(n)) x f, the entries
// sign- or zero-extended. Rounded (TBLU, TBLS), that over 256, rounded up at one half, goes
// into the low byte, word or long of Dx. Unrounded (the N forms), the integer part goes into
// Dx[15:8], Dx[23:8] or Dx[31:8] and the fraction into Dx[7:0], a byte's or a word's result
// sign- or zero-extended into the rest; a long keeps 24 integer bits. N and Z of the result,
// V for an unrounded long whose integer part does not fit, C cleared, X unchanged
// (*recalled*).
void Core::tbl(uint32_t pc, unsigned words) {
    uint16_t op = 0, ext = 0;
    opcode(pc, op);
    opcode(pc + 2, ext);
    unsigned size_index = (ext >> 6) & 3, size = 1u << size_index;
    bool is_signed = ext & 0x0800, rounded = !(ext & 0x0400);
    int dx = UC_M68K_REG_D0 + ((ext >> 12) & 7);
    uint32_t x = reg(dx), e0 = 0, e1 = 0;
    if (ext & 0x0100) {
        uint32_t adr = 0, value = 0;
        bool is_value = false;
        if (!effective_address(pc, op, size, pc + 4, adr, is_value, value) || is_value) {
            exception(kBusErrorVector, pc, pc + 4, false, pc);  // its extension words
            return;
        }
        adr += ((x >> 8) & 0xFF) * size;
        if (size > 1 && (adr & 1)) {
            exception(kAddressErrorVector, pc, adr, false, pc);
            return;
        }
        uint64_t now = now_ns();
        for (uint32_t k = 0; k < 2; ++k) {
            if (!s_.read(adr + k * size, int(size), k ? e1 : e0, now)) {
                exception(kBusErrorVector, pc, adr + k * size, false, pc);
                return;
            }
        }
    } else {
        e0 = reg(UC_M68K_REG_D0 + (op & 7));
        e1 = reg(UC_M68K_REG_D0 + (ext & 7));
    }
    auto entry = [&](uint32_t e) -> int64_t {
        if (is_signed) return extend(e, size_index);
        return size == 4 ? int64_t(e) : int64_t(e & ((1u << (8 * size)) - 1));
    };
    int64_t y0 = entry(e0), y1 = entry(e1);
    int64_t i = y0 * 256 + (y1 - y0) * int64_t(x & 0xFF);
    uint32_t result = 0, ccr = this->sr() & 0x10;  // X stays
    bool negative = false;
    if (rounded) {
        int64_t y = (i + 128) >> 8;
        uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        result = (x & ~mask) | (uint32_t(y) & mask);
        negative = (uint32_t(y) >> (8 * size - 1)) & 1;
        if ((uint32_t(y) & mask) == 0) ccr |= 0x04;
    } else {
        result = uint32_t(i);  // the low 32 bits: sign- or zero-extended below a long
        negative = result >> 31;
        if (result == 0) ccr |= 0x04;
        bool fits = is_signed ? i >= INT32_MIN && i <= INT32_MAX : i >= 0 && i <= UINT32_MAX;
        if (size == 4 && !fits) ccr |= 0x02;
    }
    if (negative) ccr |= 0x08;
    set_reg(dx, result);
    set_ccr(ccr);
    set_reg(UC_M68K_REG_PC, pc + 2 * words);
}

// LPSTOP #imm, privileged: SR from the immediate, then the CPU stops until a reset, an
// interrupt above the new mask (nothing on this board raises one) or BKPT, which enters
// background mode with the PC behind the LPSTOP (*recalled*). The SIM's watchdog runs on.
void Core::lpstop(uint32_t pc) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t imm = 0;
    opcode(pc + 4, imm);
    uint32_t other = inactive_stack(), active = reg(UC_M68K_REG_A7);
    set_sr_and_stacks(imm & kSrMask, active, other);
    set_reg(UC_M68K_REG_PC, pc + 6);
    spinning_ = true;
}

// MOVE to SR and ANDI/ORI/EORI to SR, privileged. The engine starts behind it with the new
// SR, so that what runs behind a switch to user mode is translated as user code.
void Core::sr_write(uint32_t pc, unsigned words) {
    uint32_t sr = this->sr();
    if (!(sr & 0x2000)) {
        exception(kPrivilegeVector, pc);
        return;
    }
    uint16_t op = 0, imm = 0;
    opcode(pc, op);
    uint32_t value = 0;
    if ((op & 0xFFC0) == 0x46C0) {
        uint32_t adr = 0;
        bool is_value = false;
        unsigned mode = (op >> 3) & 7;
        if (mode == 1 || !effective_address(pc, op, 2, pc + 2, adr, is_value, value)) {
            exception(kIllegalVector, pc);
            return;
        }
        if (!is_value) {
            if (adr & 1) {
                exception(kAddressErrorVector, pc + 2 * words, adr, false, pc);
                return;
            }
            if (!s_.read(adr, 2, value, now_ns())) {
                exception(kBusErrorVector, pc + 2 * words, adr, false, pc);
                return;
            }
        }
    } else {
        opcode(pc + 2, imm);
        switch (op) {
            case 0x007C:
                value = sr | imm;
                break;
            case 0x027C:
                value = sr & imm;
                break;
            default:
                value = sr ^ imm;
                break;
        }
    }
    uint32_t other = inactive_stack(), active = reg(UC_M68K_REG_A7);
    set_sr_and_stacks(value & 0xFFFF, active, other);
    set_reg(UC_M68K_REG_PC, pc + 2 * words);
}

}  // namespace sim
