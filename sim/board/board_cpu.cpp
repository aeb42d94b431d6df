// The board's CPU core on the Unicorn engine.
//
// What the engine's 68020 does not do as a CPU32, the board does in the engine's hooks:
// - BGND (0x4AFA) is no 68020 instruction (the engine decodes it as a TST with an extension
//   word). A code hook over the whole address space sees every instruction before it
//   executes, and stops the engine in front of a BGND: with background mode enabled the
//   target enters it with the return PC behind the instruction, otherwise it takes the
//   illegal instruction exception as a CPU32 does. TBL and LPSTOP, the CPU32's other two
//   instructions of its own, are F-line words to the 68020: they take the line-F exception
//   (vector 11), so a driver for this board must do without them.
// - The engine does no exception processing of its own on m68k: an exception calls its
//   interrupt hook (an ILLEGAL instruction with number 4, the PC still on the instruction)
//   and RTE arrives there too. The board builds the CPU32 stack frame on the supervisor
//   stack (format 0 of four words; format 2 of six words for the exceptions that carry the
//   instruction address; format C of twelve words for bus and address errors), fetches the
//   vector through VBR, and takes RTE back. A bus or address error while it processes a bus
//   error, an address error or the reset is a double bus fault: background mode when it is
//   enabled, otherwise the CPU halts until the next reset.
// - A CPU32 raises an address error for an odd PC; the board checks the PC when the core is
//   started and after every vector fetch. (Word accesses at odd data addresses, which the
//   68020 allows, are carried out.)
// - VBR, SFC and DFC live in the board: the background commands reach them and the
//   exceptions use VBR. MOVEC (with USP too) is an exit like BGND, carried out by the board.
// - The engine's SR leaves out the condition codes: the board reads them with a MOVE CCR of
//   its own, on a page of its own at kStubPage.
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
constexpr uint16_t kBgnd = 0x4AFA, kBraSelf = 0x60FE;
constexpr uint16_t kMovecFrom = 0x4E7A, kMovecTo = 0x4E7B;
// The board's own instructions (see sr()): a page whose 24-bit alias (0x080000) is no memory.
constexpr uint32_t kStubPage = 0xFF080000;
constexpr uint32_t kAliasBase = 0x01000000;  // from here up: aliases of the 16 MiB (A31-A24)
constexpr uint16_t kMoveFromCcrD0 = 0x42C0;  // MOVE CCR,D0

// The engine's exception numbers that are no vectors.
constexpr uint32_t kExcpRte = 0x100;

enum Vector : unsigned {
    kBusErrorVector = 2,
    kAddressErrorVector = 3,
    kIllegalVector = 4,
    kPrivilegeVector = 8,
    kBreakpointVector = 12,
    kFormatErrorVector = 14,
};

bool overlaps(uint32_t page, uint32_t base, uint32_t size) {
    return page < base + size && base < page + kPage;
}

}  // namespace

struct Core::Hooks {
    // Every instruction: counted. A stop in front of an instruction is clean only at the
    // start of a block (the engine keeps the condition codes of a block's instructions to
    // itself until the block ends), so the block hook only asks for one, and it happens here,
    // at the block's first instruction, which then does not execute. A BGND met here was not
    // known as an exit when its block was translated (code the target wrote itself): the
    // engine stops in front of it all the same, which may leave the condition codes behind.
    static void code(uc_engine *uc, uint64_t adr, uint32_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (c.in_stub_) return;
        if (c.stop_requested_) {
            uc_emu_stop(uc);
            return;
        }
        if (adr < kFlashSize && !c.fetching_chip_ && c.chip_answers_fetch()) {
            c.stop_requested_ = true;
            uc_emu_stop(uc);
            return;
        }
        if (adr - kStubPage < kPage) {  // the target fetches from the alias of 0x080000
            c.bus_fault(uc, uint32_t(adr), false);
            return;
        }
        uint16_t op = 0;
        if (c.opcode(uint32_t(adr), op) && (op == kBgnd || op == kMovecFrom || op == kMovecTo)) {
            c.exit_pending_ = true;
            c.stop_requested_ = true;
            uc_emu_stop(uc);
            return;
        }
        c.cycles_ += kCyclesPerInstruction;
        if (adr < kFlashSize) c.cycles_ += c.s_.sim_module.flash_wait_states();
        c.instructions_++;
    }

    // The start of every block of translated code: the one place where the engine can stop
    // with all of the CPU's state in place.
    static void block(uc_engine *, uint64_t adr, uint32_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (c.in_stub_ || c.stepping_ || c.fetching_chip_) return;
        uint16_t op = 0;
        c.opcode(uint32_t(adr), op);
        if (c.cycles_ >= c.budget_) {
            c.stop_requested_ = true;
        } else if (adr < kFlashSize && c.view_generation_ != c.s_.chip.generation()) {
            c.refresh_view_ = true;  // translate the flash's code afresh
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
        return false;
    }

    // Before every load from the flash: what the chip answers goes into the core's view of
    // it, so the load reads that.
    static void flash_read(uc_engine *, uc_mem_type, uint64_t adr, int size, int64_t, void *ud) {
        Core &c = *static_cast<Core *>(ud);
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
    static bool flash_write(uc_engine *, uc_mem_type, uint64_t adr, int size, int64_t value,
                            void *ud) {
        Core &c = *static_cast<Core *>(ud);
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
        if (!c.s_.read(adr & kAddressMask, int(size), value, c.now_ns()))
            c.bus_fault(uc, adr, false);
        return value;
    }

    template <uint32_t Base>
    static void alias_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value,
                            void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t adr = Base + uint32_t(offset);
        if (!c.s_.write(adr & kAddressMask, int(size), uint32_t(value), c.now_ns()))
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
        if (!c.s_.read(kRegsPage + uint32_t(offset), int(size), value, c.now_ns()))
            c.bus_fault(uc, kRegsPage + uint32_t(offset), false);
        return value;
    }

    static void regs_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value,
                           void *ud) {
        Core &c = *static_cast<Core *>(ud);
        if (!c.s_.write(kRegsPage + uint32_t(offset), int(size), uint32_t(value), c.now_ns()))
            c.bus_fault(uc, kRegsPage + uint32_t(offset), true);
    }

    // An access to the half of the internal RAM's page that is not the internal RAM.
    static void beside_iram(uc_engine *uc, uc_mem_type type, uint64_t adr, int, int64_t, void *ud) {
        static_cast<Core *>(ud)->bus_fault(uc, uint32_t(adr), type == UC_MEM_WRITE);
    }
};

Core::Core(Board::State &s) : s_(s), flash_view_(kFlashSize, 0xFF) {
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
    uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_view_.data());
    uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, s_.ram.data());
    uc_mmio_map(uc_, kRegsPage, kPage, Hooks::regs_read, this, Hooks::regs_write, this);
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
    map_memory();
}

Core::~Core() {
    uc_close(uc_);
}

// The internal RAM goes into the core's map as the 4 KiB page that holds it. Where that page
// lies in the external RAM, the internal RAM takes the external RAM's place there, as it has
// priority on the chip, and the page's other half holds the external RAM's bytes meanwhile
// (Board::State::ram_half); elsewhere the other half is watched and ends every access in a
// bus error. Where the page would overlap the flash or the module registers, the core keeps
// seeing those (the background commands see the internal RAM there): the engine cannot map
// less than a page.
void Core::map_memory() {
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
    uc_ctl_remove_cache(uc_, page, page + kPage);
}

void Core::forget_code(uint32_t from, uint32_t to) {
    uc_ctl_remove_cache(uc_, from, to);
}

void Core::bus_fault(uc_engine *uc, uint32_t adr, bool write) {
    fault_ = Fault::Bus;
    fault_adr_ = adr;
    fault_write_ = write;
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

// The engine's SR register leaves out the condition codes, which it keeps apart: the board
// has them read by an instruction of its own (MOVE CCR,D0 on a page of its own).
uint32_t Core::sr() {
    uint32_t system = reg(UC_M68K_REG_SR) & 0xFF00;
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
    sr &= 0xEFFF;  // no master stack on a CPU32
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

void Core::double_fault() {
    stop(!s_.bdm_enabled);
}

// Exception processing as the CPU32 does it. pc goes into the frame; for bus and address
// errors fault_adr is the address of the failed access. false: it ended in a double bus
// fault.
bool Core::exception(unsigned vector, uint32_t pc, uint32_t fault_adr, bool fault_write) {
    bool fault = vector == kBusErrorVector || vector == kAddressErrorVector;
    uint32_t sr = this->sr();
    bool s = sr & 0x2000;
    uint32_t active = reg(UC_M68K_REG_A7), other = inactive_stack();
    uint32_t ssp = s ? active : other, usp = s ? other : active;

    // Format 2 carries the address of the instruction that caused the exception.
    bool format2 = vector == 5 || vector == 6 || vector == 7 || vector == 9;
    unsigned words = fault ? 12 : format2 ? 6 : 4;
    uint16_t format = fault ? 0xC : format2 ? 0x2 : 0x0;
    uint32_t sp = ssp - words * 2;
    uint64_t now = now_ns();
    bool ok = !(sp & 1);
    auto put = [&](uint32_t at, int size, uint32_t v) { ok = ok && s_.write(at, size, v, now); };
    put(sp, 2, sr);
    put(sp + 2, 4, pc);
    put(sp + 6, 2, uint32_t(format << 12 | vector * 4));
    if (format2) put(sp + 8, 4, pc);
    if (fault) {
        put(sp + 8, 4, fault_adr);                  // faulted address
        put(sp + 12, 4, 0);                         // data output buffer
        put(sp + 16, 4, pc);                        // current instruction PC
        put(sp + 20, 2, 0);                         // internal transfer count
        put(sp + 22, 2, fault_write ? 0 : 0x0040);  // special status word: RW bit
    }
    uint32_t handler = 0;
    ok = ok && s_.read(s_.cpu.vbr + vector * 4, 4, handler, now);
    if (!ok) {
        if (fault || in_fault_processing_) {
            double_fault();
            return false;
        }
        in_fault_processing_ = true;
        bool taken = exception(kBusErrorVector, pc, sp, true);
        in_fault_processing_ = false;
        return taken;
    }
    if (handler & 1) {  // address error at the first prefetch
        if (fault || in_fault_processing_) {
            double_fault();
            return false;
        }
        set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
        return exception(kAddressErrorVector, handler, handler, false);
    }
    set_sr_and_stacks((sr | 0x2000) & ~0xC000u, sp, usp);
    set_reg(UC_M68K_REG_PC, handler);
    return true;
}

bool Core::return_from_exception() {
    uint32_t sp = reg(UC_M68K_REG_A7), sr = 0, pc = 0, fv = 0;
    if (!(this->sr() & 0x2000)) return exception(kPrivilegeVector, reg(UC_M68K_REG_PC));
    uint64_t now = now_ns();
    if (!s_.read(sp, 2, sr, now) || !s_.read(sp + 2, 4, pc, now) || !s_.read(sp + 6, 2, fv, now))
        return exception(kBusErrorVector, reg(UC_M68K_REG_PC), sp, false);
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
            return exception(kFormatErrorVector, reg(UC_M68K_REG_PC));
    }
    uint32_t usp = inactive_stack();
    set_sr_and_stacks(sr, sp + size, usp);
    set_reg(UC_M68K_REG_PC, pc);
    if (pc & 1) return exception(kAddressErrorVector, pc, pc, false);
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
    find_flash_exits();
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
        if (w.any()) find_exits(w.from, w.to);
    if (s_.cpu.pc & 1) exception(kAddressErrorVector, s_.cpu.pc, s_.cpu.pc, false);
    if (!step) return;
    stepping_ = true;
    run_once();
    stepping_ = false;
    if (!stop_at_) stop(false);
}

// BGND and MOVEC are exits of the engine: it ends its translated blocks in front of them
// and stops there, with all of the CPU's state in place, for the board to carry them out.
// The memory in [from, to) changed: the exits in it are looked for again.
void Core::find_exits(uint32_t from, uint32_t to) {
    bool changed = false;
    from &= ~1u;
    for (uint32_t a = from; a < to && a >= from; a += 2) {
        uint16_t op = 0;
        bool exit = opcode(a, op) && (op == kBgnd || op == kMovecFrom || op == kMovecTo);
        bool known = exits_.count(a) != 0;
        if (exit == known) continue;
        if (exit)
            exits_.insert(a);
        else
            exits_.erase(a);
        uc_ctl_remove_cache(uc_, a, a + 2);
        changed = true;
    }
    if (!changed) return;
    std::vector<uint64_t> list(exits_.begin(), exits_.end());
    uc_ctl_set_exits(uc_, list.data(), list.size());
}

void Core::find_flash_exits() {
    find_exits(kFlashBase, kFlashBase + kFlashSize);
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

// One start of the engine, and what stopped it. false: nothing can run (the engine failed).
bool Core::run_once() {
    if (refresh_view_) {
        refresh_view_ = false;
        refresh_flash_view();
    }
    fault_ = Fault::None;
    pending_exception_.reset();
    exit_pending_ = false;
    stop_requested_ = false;
    uint32_t pc = reg(UC_M68K_REG_PC);
    bool from_chip = begin_fetch_from_chip(pc);
    uint16_t op = 0;
    if (opcode(pc, op) && exits_.count(pc) && (op == kBgnd || op == kMovecFrom || op == kMovecTo)) {
        carry_out(pc, op);  // the engine would not start at its own exit
        return true;
    }
    uc_err err = uc_emu_start(uc_, pc, kNoEnd, 0, stepping_ || from_chip ? 1 : 0);
    if (from_chip) end_fetch_from_chip();
    uint32_t now_pc = reg(UC_M68K_REG_PC);
    if (err == UC_ERR_FETCH_PROT && fault_ != Fault::Bus) {  // code in an alias (kAliasBase)
        fault_ = Fault::Bus;
        fault_adr_ = now_pc;
        fault_write_ = false;
    }
    if (fault_ == Fault::Bus || err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED) {
        exception(kBusErrorVector, now_pc, fault_adr_, fault_write_);
        return true;
    }
    if (pending_exception_) {
        unsigned n = *pending_exception_;
        if (n == kExcpRte)
            return_from_exception();
        else if (n < 256)
            exception(n, now_pc);
        else
            exception(kIllegalVector, now_pc);
        return true;
    }
    if (err != UC_ERR_OK) {
        double_fault();  // the engine cannot go on: nothing else runs
        return false;
    }

    if (opcode(now_pc, op) && (op == kBgnd || op == kMovecFrom || op == kMovecTo) &&
        (exit_pending_ || exits_.count(now_pc))) {
        if (!stepping_ || now_pc == pc) carry_out(now_pc, op);
        return true;
    }
    bool stopped_by_hook = refresh_view_ || spinning_ || stepping_ || from_chip ||
                           cycles_ >= budget_ || (now_pc < kFlashSize && chip_answers_fetch());
    if (!stopped_by_hook) spinning_ = true;  // STOP: waits for an interrupt that never comes
    return true;
}

// The instructions of the CPU32 that the 68020 core does not do as it does.
void Core::carry_out(uint32_t pc, uint16_t op) {
    cycles_ += kCyclesPerInstruction;
    instructions_++;
    if (op == kBgnd) {
        if (s_.bdm_enabled) {
            set_reg(UC_M68K_REG_PC, pc + 2);
            s_.cpu.pcc = pc;
            stop(false);
        } else {
            exception(kIllegalVector, pc);
        }
        return;
    }
    // MOVEC: the CPU32 has SFC, DFC, USP and VBR; supervisor mode only.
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

}  // namespace sim
