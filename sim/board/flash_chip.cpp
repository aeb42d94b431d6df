/*
 * Simulates the flash as a state machine without a clock of its own: every access carries the
 * current time, and finish() first settles whatever should have ended by then. write() walks the
 * command sequences through mode_ and sets deadlines, while the array changes later, in finish().
 * read() answers from the array or builds status bits, depending on the same mode. Callers must
 * pass times that do not run backwards, since settled state is not undone.
 */
#include "flash_chip.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint64_t kLeakNs = 100'000;  // how long the weak cell of "stuck" holds a program
constexpr uint16_t kDQ7 = 0x80, kDQ6 = 0x40, kDQ5 = 0x20, kDQ3 = 0x08, kDQ2 = 0x04;
constexpr uint32_t kUnlockAdr1 = 0x555, kUnlockAdr2 = 0x2AA;
}  // namespace

// The two maps mirror each other in where the small sectors lie; each has 11 sectors that cover
// the 512 KB without a gap, which sector_of() relies on.
FlashChip::FlashChip(const FlashTimes &times, const FlashChipFaults &faults)
    : times_(times), faults_(faults) {
    array_.fill(0xFF);
    const uint32_t k = 1024;
    if (faults.top_boot) {
        for (int i = 0; i < 7; ++i) sectors_.push_back({i * 64 * k, 64 * k});
        sectors_.push_back({448 * k, 32 * k});
        sectors_.push_back({480 * k, 8 * k});
        sectors_.push_back({488 * k, 8 * k});
        sectors_.push_back({496 * k, 16 * k});
    } else {
        sectors_ = {{0, 16 * k}, {16 * k, 8 * k}, {24 * k, 8 * k}, {32 * k, 32 * k}};
        for (int i = 1; i < 8; ++i) sectors_.push_back({i * 64 * k, 64 * k});
    }
    erase_sectors_.assign(sectors_.size(), false);
}

// The modulo wraps addresses beyond the chip. b is even, so b + 1 stays inside the array.
uint16_t FlashChip::word(uint32_t word_adr) const {
    uint32_t b = (word_adr * 2) % kFlashSize;
    return uint16_t(array_[b] << 8 | array_[b + 1]);
}

void FlashChip::set_word(uint32_t word_adr, uint16_t value) {
    uint32_t b = (word_adr * 2) % kFlashSize;
    for (uint32_t i = 0; i < 2; ++i) array_[b + i] = uint8_t(value >> (8 * (1 - i)));
    ++generation_;
}

int FlashChip::sector_of(uint32_t word_adr) const {
    uint32_t b = (word_adr * 2) % kFlashSize;
    // The subtraction is unsigned: a byte below the sector's offset wraps to a huge value, so this
    // one comparison checks both ends.
    for (size_t i = 0; i < sectors_.size(); ++i)
        if (b - sectors_[i].offset < sectors_[i].size) return int(i);
    return 0;
}

FlashTimes FlashTimes::maximum(const FlashTimes &typical) {
    FlashTimes t = typical;
    t.program_word_ns *= kMaxProgramFactor;
    // Keeps the limit from falling below the stretched program time. With the defaults both are
    // 300,000 ns (12,000 * 25).
    t.program_limit_ns = std::max(t.program_limit_ns, t.program_word_ns);
    t.sector_erase_ns *= kMaxEraseFactor;
    t.chip_erase_ns *= kMaxEraseFactor;
    return t;
}

// Brings the state up to now: a sector erase whose window closed has started, a suspend has
// taken effect, an operation whose time is over has ended.
void FlashChip::finish(uint64_t now_ns) {
    if (leaking_ && now_ns >= leaked_at_) {  // the weak cell has lost its charge
        array_[*faults_.stuck % kFlashSize] = 0xFF;
        leaking_ = false;
        ++generation_;
    }
    // The erase counts from the end of the window, not from this call, so a late access does not
    // prolong it. The checks below may then complete it in the same call.
    if (mode_ == Mode::SectorWindow && now_ns >= window_end_) start_erase(window_end_);
    // A suspend due at or after the end of the erase is dropped and the erase completes. Otherwise
    // the rest is kept: suspended 0.4 s into a 1 s erase, 0.6 s remain.
    if (mode_ == Mode::Busy && suspend_at_ && now_ns >= *suspend_at_ && *suspend_at_ < done_at_) {
        erase_left_ns_ = done_at_ - *suspend_at_;
        suspend_at_.reset();
        suspended_ = true;
        mode_ = Mode::Suspended;
        return;
    }
    if (mode_ != Mode::Busy || now_ns < done_at_) return;
    suspend_at_.reset();
    if (op_ == Op::Program) {
        // Programming can only clear bits, hence the AND: 0x0F0F into 0x00FF leaves 0x000F. This
        // happens for a program that ends in failure too.
        set_word(program_adr_, word(program_adr_) & program_data_);
        uint32_t b = (program_adr_ * 2) % kFlashSize;
        // The weak byte is hit when it is either half of the programmed word: byte 5 belongs to
        // word 2. A byte still 0xFF has no charge to lose.
        if (faults_.stuck && *faults_.stuck % kFlashSize / 2 == b / 2 &&
            array_[*faults_.stuck % kFlashSize] != 0xFF) {
            leaking_ = true;
            leaked_at_ = done_at_ + kLeakNs;
        }
    } else if (op_ == Op::Erase) {
        if (!fails_) {
            for (size_t i = 0; i < sectors_.size(); ++i) {
                if (!erase_sectors_[i]) continue;
                for (uint32_t b = sectors_[i].offset; b < sectors_[i].offset + sectors_[i].size;
                     ++b)
                    array_[b] = 0xFF;
            }
            ++generation_;
        }
        erase_sectors_.assign(sectors_.size(), false);
        suspended_ = false;
    }
    // After a program made during an erase suspend, reading() leads back to the suspend, not to
    // plain array reads.
    mode_ = fails_ ? Mode::Failed : reading();
}

void FlashChip::start_erase(uint64_t start_ns) {
    uint64_t n = 0;
    for (bool e : erase_sectors_) n += e;
    mode_ = Mode::Busy;
    op_ = Op::Erase;
    fails_ = faults_.erase_fails;
    done_at_ = start_ns + n * times_.sector_erase_ns;
}

// finish() comes first, so an operation whose time was already over keeps its result; only one
// still running is dropped.
void FlashChip::reset(uint64_t now_ns) {
    finish(now_ns);
    erase_sectors_.assign(sectors_.size(), false);
    suspended_ = false;
    suspend_at_.reset();
    chip_erase_ = false;
    op_ = Op::None;
    mode_ = Mode::Read;
}

// Half-entered command sequences count as reading the array, as read() returns data there. A
// suspend does not, because its answer depends on the sector.
bool FlashChip::reads_array(uint64_t now_ns) {
    finish(now_ns);
    return mode_ != Mode::Autoselect && mode_ != Mode::SectorWindow && mode_ != Mode::Busy &&
           mode_ != Mode::Failed && mode_ != Mode::Suspended;
}

// DQ2 of an erase's status: it toggles on the reads of the sectors selected for erasure.
uint16_t FlashChip::erase_status(uint32_t word_adr) {
    if (erase_sectors_[size_t(sector_of(word_adr))]) toggle2_ = !toggle2_;
    return toggle2_ ? kDQ2 : 0;
}

// Reading has side effects: status reads flip the toggle bits, so two reads in a row at the same
// time can differ.
uint16_t FlashChip::read(uint32_t word_adr, uint64_t now_ns) {
    finish(now_ns);
    uint16_t status = 0;
    switch (mode_) {
        case Mode::Autoselect:
            switch (word_adr & 0x43) {  // A6, A1, A0
                case 0x00:
                    return kFlashManufacturer;
                case 0x01:
                    return faults_.top_boot ? kFlashDeviceTop : kFlashDeviceBottom;
                default:
                    return 0x0000;  // protection (word 2 of a sector): not protected
            }
        case Mode::SectorWindow:
            toggle_ = !toggle_;
            return uint16_t((toggle_ ? kDQ6 : 0) | erase_status(word_adr));
        case Mode::Suspended:
            if (!erase_sectors_[size_t(sector_of(word_adr))]) return word(word_adr);
            // toggle_ is shown but not flipped here, which makes DQ6 stand still during the
            // suspend.
            return uint16_t(kDQ7 | (toggle_ ? kDQ6 : 0) | kDQ3 | erase_status(word_adr));
        case Mode::Busy:
        case Mode::Failed:
            toggle_ = !toggle_;
            if (op_ == Op::Program) status |= ~program_data_ & kDQ7;
            if (toggle_) status |= kDQ6;
            if (mode_ == Mode::Failed) status |= kDQ5;
            if (op_ == Op::Erase) status |= kDQ3 | erase_status(word_adr);
            return status;
        default:
            return word(word_adr);
    }
}

void FlashChip::write(uint32_t word_adr, uint16_t data, uint64_t now_ns) {
    finish(now_ns);
    // Only the low 11 address bits count for commands, so 0x10555 matches 0x555 as well.
    uint32_t a = word_adr & 0x7FF;
    uint8_t cmd = uint8_t(data);
    // The default for a cycle that matches nothing below: the sequence is abandoned and the chip
    // falls back to the array or the erase suspend.
    Mode next = reading();
    switch (mode_) {
        case Mode::Busy:
            // The embedded algorithm ignores writes, but for a suspend of a sector erase.
            if (cmd == 0xB0 && op_ == Op::Erase && !chip_erase_ && !suspend_at_)
                suspend_at_ = now_ns + times_.suspend_ns;
            return;
        case Mode::Failed:
            if (cmd == 0xF0) mode_ = reading();
            return;
        case Mode::Autoselect:
            if (cmd == 0xF0) mode_ = reading();
            return;
        case Mode::Suspended:
            if (cmd == 0x30) {  // erase resume
                // A program during the suspend may have overwritten op_ and fails_, so both are
                // set again for the erase. erase_sectors_ still holds the selection.
                mode_ = Mode::Busy;
                op_ = Op::Erase;
                fails_ = faults_.erase_fails;
                done_at_ = now_ns + erase_left_ns_;
                suspended_ = false;
                return;
            }
            [[fallthrough]];
        case Mode::Read:
            if (cmd == 0xAA && a == kUnlockAdr1) next = Mode::Unlock1;
            break;
        case Mode::Unlock1:
            if (cmd == 0x55 && a == kUnlockAdr2) next = Mode::Unlock2;
            break;
        case Mode::Unlock2:
            if (a == kUnlockAdr1 && cmd == 0x90) next = Mode::Autoselect;
            if (a == kUnlockAdr1 && cmd == 0xA0) next = Mode::ProgramSetup;
            // No second erase can be set up during a suspend, which protects the selection the
            // suspended one needs on resume.
            if (a == kUnlockAdr1 && cmd == 0x80 && !suspended_) next = Mode::EraseSetup1;
            break;
        // Any address and data are accepted here, even values that look like commands. Writing
        // 0x0100 over 0x00FF needs bit 8 raised from 0, so unless no_dq5 is set it fails after the
        // program limit instead of the word time.
        case Mode::ProgramSetup: {
            uint16_t old = word(word_adr);
            op_ = Op::Program;
            program_adr_ = word_adr;
            program_data_ = data;
            // In an erase suspend, the sectors being erased take no program.
            fails_ = ((data & ~old) != 0 && !faults_.no_dq5) ||
                     (suspended_ && erase_sectors_[size_t(sector_of(word_adr))]);
            done_at_ = now_ns + (fails_ ? times_.program_limit_ns : times_.program_word_ns);
            mode_ = Mode::Busy;
            return;
        }
        case Mode::EraseSetup1:
            if (cmd == 0xAA && a == kUnlockAdr1) next = Mode::EraseSetup2;
            break;
        case Mode::EraseSetup2:
            if (cmd == 0x55 && a == kUnlockAdr2) next = Mode::EraseSetup3;
            break;
        case Mode::EraseSetup3:
            if (cmd == 0x10 && a == kUnlockAdr1) {
                erase_sectors_.assign(sectors_.size(), true);
                start_erase(now_ns);
                // Must follow start_erase(), which sets done_at_ from the number of sectors (11 s
                // with the defaults); the chip's own time, 8 s, replaces it.
                chip_erase_ = true;
                done_at_ = now_ns + times_.chip_erase_ns;
                return;
            }
            // Clears what an earlier chip erase left behind; otherwise this sector erase would
            // ignore suspends.
            chip_erase_ = false;
            [[fallthrough]];
        case Mode::SectorWindow:
            if (cmd == 0x30) {
                erase_sectors_[size_t(sector_of(word_adr))] = true;
                // Each further sector restarts the window: cycles at 0 and 40,000 ns close it at
                // 90,000 ns. One that comes after the window finds the chip busy, as finish() has
                // started the erase.
                window_end_ = now_ns + times_.erase_timeout_ns;
                mode_ = Mode::SectorWindow;
                return;
            }
            // The mode is checked because EraseSetup3 falls through to here, where no sector is
            // selected yet and there is nothing to suspend.
            if (cmd == 0xB0 && mode_ == Mode::SectorWindow) {
                // A suspend within the timeout suspends at once: the erase has not begun.
                uint64_t n = 0;
                for (bool e : erase_sectors_) n += e;
                erase_left_ns_ = n * times_.sector_erase_ns;
                suspended_ = true;
                mode_ = Mode::Suspended;
                return;
            }
            // Any other command within the window cancels the erase before it has touched the
            // array, and forgets the selected sectors.
            erase_sectors_.assign(sectors_.size(), false);
            break;
    }
    mode_ = next;
}

}  // namespace sim
