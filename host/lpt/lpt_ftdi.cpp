// Backend and cable driver: the USB debug cable, "ftdi[:QUALIFIERS]" (host/ftdi/). A device
// of the port layer like the others (claimed at the first lookup, released at exit and on
// signals), with no registers: its cable (lpt_cable.h) drives it at the level of the
// interface's operations, a USB transfer each. "ftdi:sim" puts the MPSSE
// model in front of the simulated board (lpt_sim.cpp, where a program links it), made from the
// same settings as a "sim" port (and shared with one).
#include "lpt_cable.h"
#include "lpt_link.h"
#include "lpt_port.h"

#include "ftdi_device.h"
#include "ftdi_link.h"
#include "program_name.h"

#include <cstdio>

namespace host {

namespace {

// The lines as the cable reads them.
constexpr uint8_t LINK_RESET = ftdi::pin::kReset;    // reset asserted (as driven)
constexpr uint8_t LINK_FREEZE = ftdi::pin::kFreeze;  // 1 in background mode
constexpr uint8_t LINK_POWER = ftdi::pin::kPower;    // target powered
constexpr uint8_t LINK_NOPLUG = ftdi::pin::kNoPlug;  // 1: the plug is not on a target

constexpr uint32_t kChunk = 2048;     // frames per transfer
constexpr uint32_t kResetUs = 16384;  // 65535 delay units
constexpr uint64_t kStopUs = 82000;   // as long as the parallel port's FREEZE polls
constexpr uint16_t CMD_GO = 0x0C00;
// Frames at most behind a wait: one piece of a transfer.
constexpr uint32_t kAfterWait = ftdi::Link::kPieceFrames;
constexpr int kWaitTries = 4;  // waits for FREEZE after USB errors the link recovered from

// The line status flags of the lines the cable read.
uint16_t flags_of(uint8_t lines) {
    uint16_t flags = 0;
    if (lines & LINK_NOPLUG) flags |= LPT_STAT_NOCABLE;
    if (!(lines & LINK_POWER)) return flags | LPT_STAT_NOPOWER;
    if (!(lines & LINK_FREEZE)) flags |= LPT_STAT_RUNNING;
    if (lines & LINK_RESET) flags |= LPT_STAT_RESET;
    return flags;
}

// What a run of frames was part of, for the line of a lost cable: its first memory or
// register command word names the operation.
const char *activity_of(const uint16_t *words, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint16_t word = words[i];
        uint8_t size = word & 0xFF;
        bool memory = size == 0x00 || size == 0x40 || size == 0x80;
        switch (word & 0xFF00) {
            case 0x1800:
            case 0x1C00:
                if (memory) return "a write to the target's memory";
                break;
            case 0x1900:
            case 0x1D00:
                if (memory) return "a read of the target's memory";
                break;
            default:
                break;
        }
        if (word == CMD_GO) return "the start of the target's code";
        if ((word & 0xFAF0) == 0x2080) return "a register access";  // WDREG, RDREG, WSREG, RSREG
    }
    return "a frame to the target";
}

// The frames that go out together from the start (up to the first frame to be checked
// first, at most limit): their words, and how many.
uint32_t first_transfer(const LptFrame *frames, uint32_t count, uint32_t limit, uint16_t *words) {
    uint32_t n = 0;
    while (n < count && n < limit) {
        words[n] = frames[n].cmd;
        if (frames[n++].check) break;
    }
    return n;
}

// The first of count frames whose answer is not as expected; count: none.
uint32_t first_unexpected(const LptFrame *frames, uint32_t count, const uint32_t *answers) {
    for (uint32_t i = 0; i < count; i++)
        if (!lpt_as_expected(frames[i], answers[i])) return i;
    return count;
}

// The USB debug cable: the operations as MPSSE transfers (ftdi_link.h), the frames of a batch
// in one transfer up to a frame to be checked first. A cable that is lost (unplugged, or no
// longer answering) puts its line on stderr once; every operation after it answers class 2.
class FtdiCable final : public Device, public Cable {
public:
    FtdiCable(std::unique_ptr<ftdi::Device> device, uint32_t khz, std::unique_ptr<Port> board)
        : link_(std::move(device), khz), board_(std::move(board)) {}
    ~FtdiCable() override { release(); }

    // Device
    void wait(uint32_t units) override {
        link_.pause_us((uint64_t(units) * kDelayUnitNs + 999) / 1000);
    }
    uint64_t clock_us() override { return link_.clock_us(); }
    bool release() noexcept override {
        if (released_) return true;
        released_ = true;
        link_.close();
        return !board_ || board_->release();
    }
    void release_from_signal() noexcept override {
        if (board_) board_->release_from_signal();
    }

    // Cable
    void start(uint16_t) override {
        if (!link_.drive(ftdi::pin::kIdle)) lost_now("the start");
    }

    uint16_t line_status() override {
        if (lost()) return LPT_STAT_NOCABLE | LPT_STAT_NOPOWER;
        auto lines = link_.read_pins();
        if (lines) return flags_of(*lines);
        lost_now("a line check");
        return LPT_STAT_NOCABLE | LPT_STAT_NOPOWER;
    }

    uint32_t frame(uint16_t word, bool step) override {
        uint32_t answer = 0;
        uint16_t status = 0;
        exchange(&word, 1, step, &answer, &status);
        return answer;
    }

    // The frames of a transfer go out together: at a wrong answer, later ones of the transfer
    // have reached the target too (stopped_at resynchronises it).
    uint32_t batch(const LptFrame *frames, uint32_t count, uint32_t *answers, uint16_t *status,
                   LptStop *stop) override {
        uint16_t words[kChunk];
        for (uint32_t start = 0, n = 0; start < count; start += n) {
            // A transfer ends at kChunk frames and after a frame to be checked first.
            n = first_transfer(frames + start, count - start, kChunk, words);
            bool failed = exchange(words, n, false, answers + start, status + start);
            uint32_t bad = first_unexpected(frames + start, n, answers + start);
            if (bad < n) {
                *stop = stopped_at(answers[start + bad], failed);
                return start + bad;
            }
        }
        return count;
    }

    bool runs_ahead() const override { return true; }

    uint32_t clock_bits(uint16_t count) override {
        if (lost()) return LPT_CLASS_PORT;
        uint32_t shift = 0;
        uint8_t lines = 0;
        if (!link_.clock_bits(count, shift, lines)) {
            if (lost_now("raw clocking")) return LPT_CLASS_PORT;
            return LPT_CLASS_LINES | LPT_STAT_NOCABLE;
        }
        uint16_t flags = flags_of(lines);
        return flags != 0 ? LPT_CLASS_LINES | flags : shift;
    }

    uint32_t stop() override {
        if (lost()) return LPT_CLASS_PORT;
        auto lines = link_.read_pins();
        if (!lines) return lost_now("the stop of the target") ? LPT_CLASS_PORT : LPT_CLASS_NOFREEZE;
        if (!(*lines & LINK_FREEZE)) {
            link_.drive(ftdi::pin::kStepInactive);  // breakpoint request
            uint64_t start = clock_us();
            do {
                lines = link_.read_pins();
                if (!lines && lost_now("the stop of the target")) return LPT_CLASS_PORT;
                if (!(lines.value_or(0) & LINK_FREEZE) && clock_us() - start > kStopUs) {
                    link_.drive(ftdi::pin::kIdle);
                    return LPT_CLASS_NOFREEZE;
                }
            } while (!(lines.value_or(0) & LINK_FREEZE));
        }
        // The breakpoint request left DSCLK low: the frame's first edge continues it.
        return frame(LPT_CMD_NOP, false);
    }

    // The data register's pulse has no line on the USB cable: both are the plain reset
    // pulse, with DSCLK low from before it until the first frame.
    void reset(bool) override {
        if (!lost() && !link_.reset(kResetUs)) lost_now("a reset of the target");
    }

    int16_t wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const LptFrame *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good, LptStop *stop) override {
        *good = 0;
        if (lost()) {
            if (polls) *polls = 0;
            return count > 0 ? (*good = batch(frames, count, answers, status, stop), 0) : 0;
        }
        uint16_t words[kAfterWait];
        uint32_t n = first_transfer(frames, count, kAfterWait, words);
        uint8_t lines = 0, frame_lines[kAfterWait];
        slices_ = 0;
        each_poll_ = each_poll;
        current_ = this;
        // A USB error that the link recovered from ends its wait with the target perhaps still
        // running (the frames behind the wait never ran): wait again, for the rest of the time
        // (kWaitTries at most). A frame clocked now would be a breakpoint request that stops
        // the code half done.
        const uint64_t start = clock_us();
        std::optional<bool> came;
        for (int tries = 1;; tries++) {
            uint64_t spent = clock_us() - start;
            came = link_.wait_freeze(spent < limit_us ? limit_us - spent : 0, 1000, slice, lines,
                                     words, n, answers, frame_lines);
            if (came || link_.lost() || clock_us() - start >= limit_us || tries == kWaitTries)
                break;
        }
        current_ = nullptr;
        if (polls) *polls = slices_;
        if (came && *came) {
            line_checks(frame_lines, n, answers, status);
            *good = first_unexpected(frames, n, answers);
            if (*good < n)
                *stop = stopped_at(answers[*good], false);
            else if (n < count)
                *good += batch(frames + n, count - n, answers + n, status + n, stop);
            return 0;
        }
        // The time ran out: the lines say whether the target still runs (after a USB error at
        // the end of the time, a read of them). A lost cable, or lines that cannot be read:
        // the batch tells what became of the cable and the target.
        if (!came) {
            std::optional<uint8_t> now;
            if (!lost_now("the wait for the target")) now = link_.read_pins();
            if (now && (flags_of(*now) & LPT_STAT_RUNNING)) return 2;
        } else if (flags_of(lines) & LPT_STAT_RUNNING) {
            return 2;
        }
        if (count > 0) *good = batch(frames, count, answers, status, stop);
        return 0;
    }

    bool lost() const override { return link_.lost(); }
    void set_loss_note(const char *note) override { note_ = note ? note : ""; }
    LptLinkCounts transfer_counts() const override {
        const ftdi::Device::Counts *c = link_.counts();
        if (!c) return {0, 0, 0, 0};
        return {c->transfers, c->round_trips, c->bytes_out, c->bytes_in};
    }

    ftdi::Link &link() { return link_; }

private:
    static void slice() {
        if (!current_) return;
        current_->slices_++;
        if (current_->each_poll_) current_->each_poll_();
    }

    // The line check of every frame the cable exchanged: its lines as flags, and a frame with
    // a line fault answers class 3 with them.
    static void line_checks(const uint8_t *lines, uint32_t count, uint32_t *answers,
                            uint16_t *status) {
        for (uint32_t i = 0; i < count; i++) {
            status[i] = flags_of(lines[i]);
            if (status[i] != 0) answers[i] = LPT_CLASS_LINES | status[i];
        }
    }

    // Exchanges up to count frames; the rest (after a USB error) answer class 2 when the
    // cable is lost, else class 3 "no cable": their words may or may not have reached the
    // target. Returns whether the transfer failed so.
    bool exchange(const uint16_t *words, uint32_t count, bool step_last, uint32_t *answers,
                  uint16_t *status) {
        uint8_t lines[kChunk];
        uint32_t done =
            lost() ? 0
                   : static_cast<uint32_t>(link_.frames(words, count, step_last, answers, lines));
        line_checks(lines, done, answers, status);
        if (done < count) {
            bool gone = lost_now(activity_of(words, count));
            for (uint32_t i = done; i < count; i++) {
                status[i] = LPT_STAT_NOCABLE | LPT_STAT_NOPOWER;
                answers[i] = gone ? LPT_CLASS_PORT : LPT_CLASS_LINES | LPT_STAT_NOCABLE;
            }
        }
        return done < count;
    }

    // After a failed operation: a lost cable says so once.
    bool lost_now(const char *interrupted) {
        if (!link_.lost()) return false;
        if (!reported_) {
            reported_ = true;
            std::fprintf(stderr, "%s: the USB debug cable was lost during %s (%s)%s%s\n",
                         program_name(), interrupted, link_.error().c_str(), *note_ ? "; " : "",
                         note_);
        }
        return true;
    }

    ftdi::Link link_;
    std::unique_ptr<Port> board_;  // ftdi:sim: the board's own port, for its release
    bool released_ = false;
    bool reported_ = false;
    const char *note_ = "";
    uint32_t slices_ = 0;
    void (*each_poll_)() = nullptr;
    static inline FtdiCable *current_ = nullptr;  // the cable whose wait is under way
};

}  // namespace

Opened open_ftdi(uint16_t lpt, const std::string &setting, const SimSettings &sim) {
    std::string error;
    auto sel = ftdi::parse_selection(setting, error);
    if (!sel) {
        std::fprintf(stderr, "%s: LPT%u: %s\n", program_name(), lpt, error.c_str());
        return {};
    }
    std::unique_ptr<ftdi::Device> device;
    std::unique_ptr<Port> board;
    if (sel->sim) {
        FtdiModelOpen open_model = ftdi_model();
        if (!open_model) {
            std::fprintf(stderr, "%s: LPT%u: this program has no simulated board for ftdi:sim\n",
                         program_name(), lpt);
            return {};
        }
        ModelOpened model = open_model(lpt, sim);
        if (!model.device) return {};
        device = std::move(model.device);
        board = std::move(model.board);
    } else {
        ftdi::OpenFailure why;
        std::string message;
        device = ftdi::open_cable(*sel, why, message);
        if (!device) {
            std::fprintf(stderr, "%s: LPT%u: %s\n", program_name(), lpt, message.c_str());
            return {};
        }
    }
    auto cable = std::make_unique<FtdiCable>(std::move(device), sel->khz, std::move(board));
    if (!cable->link().start()) {
        std::fprintf(stderr, "%s: LPT%u: the USB debug cable does not answer: %s\n", program_name(),
                     lpt, cable->link().error().c_str());
        return {};
    }
    Opened opened;
    opened.cable = cable.get();
    opened.device = std::move(cable);
    return opened;
}

}  // namespace host

using namespace host;

LptLinkCounts lpt_link_counts(uint16_t lpt) {
    Cable *cable = lpt_cable(lpt);
    return cable ? cable->transfer_counts() : LptLinkCounts{0, 0, 0, 0};
}

int lpt_link_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
                    uint32_t error_size) {
    std::string why;
    std::vector<ftdi::Found> found = ftdi::find_cables(ftdi::Selection{}, why);
    // An empty list without a reason is no error: the function then returns 0 and leaves the error
    // buffer untouched.
    if (!why.empty()) {
        std::snprintf(error, error_size, "%s", why.c_str());
        return -1;
    }
    for (const ftdi::Found &f : found) {
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", f.chip.vid, f.chip.pid);
        const char *use = f.use == ftdi::Found::Use::Free    ? "free"
                          : f.use == ftdi::Found::Use::InUse ? "in use"
                                                             : "no permission";
        std::string text = std::string(id) + " serial \"" + f.serial + "\" product \"" + f.product +
                           "\" at " + f.location + ", " + use + " (" + ftdi::qualifier_of(f) + ")";
        // The text lives only for this call, so the callback must copy what it wants to keep.
        line(ctx, text.c_str());
    }
    return static_cast<int>(found.size());
}
