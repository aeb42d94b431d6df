// The parallel-port cable, bit-banged over the register operations of lpt.h (every access
// and wait also acts on a noted signal there). It drives any register port: ppdev, io, sim.
//
// The cable puts the target's debug port on the printer port's lines:
//   control bit 0 (strobe)    BKPT/DSCLK, 1 asserts it
//   control bit 1 (auto feed) reset, 1 asserts it; read back it shows the reset line
//   control bit 2 (init)      DSI, the bit sent to the target
//   control bit 3 (select in) step line, 1 inactive; only the end of a step writes 0
//   status bit 3 (error)      FREEZE, 1 in background mode
//   status bit 5 (paper end)  DSO inverted: the target sent 1 when it reads 0
//   status bit 6 (ack)        target power
//   status bit 7 (busy)       cable present
//   data register             0x01 before and 0xFE after the second reset pulse
//
// A frame is 17 bits, most significant first: the host sends a control bit 0 and the 16 bits
// of a word while the target sends its status bit and 16 data bits, after the line check
// (a status and a control read): 70 register accesses a frame at speed 0.
#include "lpt_cable.h"

#include "lpt.h"

#include <memory>

namespace host {

namespace {

// The driver's own constants; the board in sim/ keeps its pin map and commands apart on purpose.

// Control register values.
constexpr uint8_t CTRL_IDLE = 0x08;      // all released, step line inactive
constexpr uint8_t CTRL_CLOCK = 0x01;     // BKPT/DSCLK asserted
constexpr uint8_t CTRL_RESET = 0x0A;     // reset asserted
constexpr uint8_t CTRL_DSI = 0x04;       // data bit to the target
constexpr uint8_t CTRL_STEP_OFF = 0x08;  // step line inactive

// Status register bits.
constexpr uint8_t STAT_FREEZE = 0x08;
constexpr uint8_t STAT_DSO_N = 0x20;
constexpr uint8_t STAT_POWER = 0x40;
constexpr uint8_t STAT_CABLE = 0x80;

constexpr uint32_t POLLS_PER_CLOCK_READ = 64;

class ParallelCable final : public Cable {
public:
    explicit ParallelCable(uint16_t base) : base_(base) {}

    void start(uint16_t speed) override {
        speed_ = speed;
        lpt_write_control(base_, CTRL_IDLE);
    }

    uint16_t line_status() override {
        uint16_t flags = 0;
        uint8_t status = lpt_read_status(base_);
        if (!(status & STAT_CABLE)) flags |= LPT_STAT_NOCABLE;
        if (!(status & STAT_POWER)) return flags | LPT_STAT_NOPOWER;
        if (!(status & STAT_FREEZE)) flags |= LPT_STAT_RUNNING;
        if (lpt_read_control(base_) & 0x02) flags |= LPT_STAT_RESET;
        return flags;
    }

    uint32_t frame(uint16_t word, bool step) override {
        uint16_t status;
        return exchange(word, step, &status);
    }

    // Frame by frame, each checked as it comes: nothing goes out after the one that stops it.
    uint32_t batch(const LptFrame *frames, uint32_t count, uint32_t *answers, uint16_t *status,
                   LptStop *stop) override {
        for (uint32_t i = 0; i < count; i++) {
            answers[i] = exchange(frames[i].cmd, false, &status[i]);
            if (!lpt_as_expected(frames[i], answers[i])) {
                *stop = {LPT_AT_ANSWER, false, 0};
                return i;
            }
        }
        return count;
    }

    bool runs_ahead() const override { return false; }

    uint32_t clock_bits(uint16_t count) override {
        uint16_t flags = line_status();
        if (flags != 0) return LPT_CLASS_LINES | flags;
        uint32_t shift = 0;
        for (uint16_t bit = 0; bit < count; bit++) {
            lpt_write_control(base_, bit_time(&shift));
            delay(speed_ + 1);
        }
        return shift;
    }

    uint32_t stop() override {
        if (!(lpt_read_status(base_) & STAT_FREEZE)) {
            lpt_write_control(base_, CTRL_IDLE | CTRL_CLOCK);  // breakpoint request
            uint16_t polls = 0;
            while (!(lpt_read_status(base_) & STAT_FREEZE)) {
                delay(1);
                if (++polls == 65535) {
                    lpt_write_control(base_, CTRL_IDLE);
                    return LPT_CLASS_NOFREEZE;
                }
            }
        }
        // From the breakpoint request the clock line is still asserted: the frame's first
        // clock phase continues it.
        return frame(LPT_CMD_NOP, false);
    }

    void reset(bool data_pulse) override {
        if (data_pulse) lpt_write_data(base_, 0x01);
        lpt_write_control(base_, CTRL_RESET);
        delay(65535);
        lpt_write_control(base_, CTRL_IDLE);
        if (data_pulse) lpt_write_data(base_, 0xFE);
    }

    int16_t wait_then_batch(uint64_t limit_us, void (*each_poll)(), uint32_t *polls,
                            const LptFrame *frames, uint32_t count, uint32_t *answers,
                            uint16_t *status, uint32_t *good, LptStop *stop) override {
        *good = 0;
        uint64_t start = clock_us();
        uint32_t running = 0;
        int16_t result = 0;
        while (line_status() & LPT_STAT_RUNNING) {
            running++;
            if (each_poll) each_poll();
            if (running % POLLS_PER_CLOCK_READ == 0 && clock_us() - start > limit_us) {
                result = 2;
                break;
            }
        }
        if (polls) *polls = running;
        if (result == 0 && count > 0) *good = batch(frames, count, answers, status, stop);
        return result;
    }

    uint64_t clock_us() override { return lpt_clock_us(base_); }

private:
    // Busy-waits count delay units; a count of 0 waits 65536 units.
    void delay(uint16_t count) { lpt_wait(base_, count == 0 ? 65536u : count); }

    // One bit time: sample DSO, shift it in, send the bit that leaves bit 23 with a clock
    // pulse. Returns the control value of the released clock (0x08 or 0x0C); the caller
    // writes it.
    uint8_t bit_time(uint32_t *shift) {
        uint32_t received = (lpt_read_status(base_) & STAT_DSO_N) ? 0 : 1;
        uint32_t sent = (*shift >> 23) & 1;
        *shift = ((*shift << 1) | received) & 0xFFFFFF;
        uint8_t clock = CTRL_IDLE | CTRL_CLOCK | (sent ? CTRL_DSI : 0);
        lpt_write_control(base_, clock);
        delay(speed_ + 1);
        return clock & ~CTRL_CLOCK;
    }

    // Exchanges one frame after the line check, whose flags go to *status. With step set,
    // the 17th bit time releases the clock and activates the step line in one write and
    // returns at once.
    uint32_t exchange(uint16_t word, bool step, uint16_t *status) {
        uint16_t flags = line_status();
        *status = flags;
        if (flags != 0) return LPT_CLASS_LINES | flags;
        uint32_t shift = (uint32_t)word << 7;  // control bit 0 in bit 23, the word in 22-7
        for (int16_t bit = 0; bit < 17; bit++) {
            uint8_t released = bit_time(&shift);
            if (step && bit == 16) {
                lpt_write_control(base_, released & ~CTRL_STEP_OFF);
                break;
            }
            lpt_write_control(base_, released);
            delay(speed_ + 1);
            lpt_write_control(base_, released);
        }
        return shift;  // status bit in bit 16, data in bits 15-0
    }

    uint16_t base_;
    uint16_t speed_ = 0;  // every clock phase lasts speed_ + 1 delay units
};

}  // namespace

std::unique_ptr<Cable> parallel_cable(uint16_t base) {
    return std::make_unique<ParallelCable>(base);
}

}  // namespace host
