// The board's CPU core and the Unicorn engine: the engine's hooks, the memory map as the core
// sees it, the registers, and the exits at which the engine stops for the board.
//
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
//   behaviour as far as we know it: *recalled*); every other F-line word takes the line-F exception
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
#include "core_parts.h"

#include <algorithm>

namespace sim {

using namespace core;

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
        if (adr < kFlashSize) c.cycles_ += c.s_.integration.flash_wait_states();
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
            c.cycles_ += c.s_.integration.flash_wait_states();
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
        c.cycles_ += c.s_.integration.flash_wait_states() * uint32_t(size > 2 ? 2 : 1);
        if (!c.s_.write(uint32_t(adr), size, uint32_t(value), c.now_ns())) {
            c.fault_ = Fault::Bus;
            c.fault_adr_ = uint32_t(adr);
            c.fault_write_ = true;
        }
        return true;
    }

    // The module registers' page and the address space above 16 MiB: the bus at the
    // address's low 24 bits.
    template <uint32_t Base>
    static uint64_t bus_read(uc_engine *uc, uint64_t offset, unsigned size, void *ud) {
        Core &c = *static_cast<Core *>(ud);
        uint32_t adr = Base + uint32_t(offset), value = 0;
        if (size > 1 && (adr & 1))
            c.address_fault(uc, adr, false);
        else if (!c.s_.read(adr & kAddressMask, int(size), value, c.now_ns()))
            c.bus_fault(uc, adr, false);
        return value;
    }

    template <uint32_t Base>
    static void bus_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *ud) {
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
    uc_mmio_map(uc_, kRegsPage, kPage, Hooks::bus_read<kRegsPage>, this,
                Hooks::bus_write<kRegsPage>, this);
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
    uc_mmio_map(uc_, kAliasBase, kStubPage - kAliasBase, Hooks::bus_read<kAliasBase>, this,
                Hooks::bus_write<kAliasBase>, this);
    uc_mmio_map(uc_, kAbove, size_t(0x1'0000'0000ull - kAbove), Hooks::bus_read<kAbove>, this,
                Hooks::bus_write<kAbove>, this);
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
    if (!s_.iram.enabled()) return;
    uint32_t base = s_.iram.base();
    uint32_t page = base & ~(kPage - 1);
    if (overlaps(page, kFlashBase, kFlashSize) || page == kRegsPage) return;
    bool in_ram = overlaps(page, kRamBase, kRamSize);
    IramStore &store = s_.iram.store;
    iram_page_ptr_ = base & kIramSize ? store.below : store.bytes.data();
    uint8_t *margin = base & kIramSize ? store.below : store.above;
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

}  // namespace sim
