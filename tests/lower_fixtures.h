// Fixtures for the tests of bgndio, bgndcom and the port layer: a fresh simulated board on
// LPT1, a reader of the frames in a board's trace, and fake system calls that either record
// what goes to a device or play a scripted target on a directly addressed port.
#pragma once
#include "board.h"
#include "board_probe.h"
#include "bgndio.h"
#include "lpt.h"
#include "lpt_sim.h"
#include "lpt_sys.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Releases every port, then opens LPT1 on a new simulated board made from config (the
// environment is not read) and starts bgndio on it (bdm_init only: the target is as it was
// created, running). The board comes with the parallel cable in front of it.
inline host::SimTarget &fresh_target(const sim::BoardConfig &config, uint16_t speed = 0) {
    host::SimTarget *target = lpt_sim_open(1, config);
    if (!target) throw std::invalid_argument("no simulated board with these settings");
    bdm_init(0, speed);
    return *target;
}

// The same with the given faults and everything else as by default.
inline host::SimTarget &fresh_target(const char *faults = "", uint16_t speed = 0) {
    sim::BoardConfig config;
    config.faults = faults;
    return fresh_target(config, speed);
}

// The target stopped in background mode, with counts, log and trace cleared.
inline host::SimTarget &stopped_target(const sim::BoardConfig &config) {
    host::SimTarget &target = fresh_target(config);
    bdm_stop();
    target.reset_counts();
    target.probe.clear_log();
    target.cable.clear_trace();
    return target;
}

inline host::SimTarget &stopped_target(const char *faults = "") {
    sim::BoardConfig config;
    config.faults = faults;
    return stopped_target(config);
}

// The board alone, for the tests that do not look at its cable.
template <class... Args>
sim::Board &fresh_board(Args &&...args) {
    return fresh_target(std::forward<Args>(args)...).board;
}
template <class... Args>
sim::Board &stopped_board(Args &&...args) {
    return stopped_target(std::forward<Args>(args)...).board;
}

// The bits the host sent: DSI at every release of the clock line, in order.
inline std::vector<int> bits_sent(const std::vector<sim::PortAccess> &trace) {
    std::vector<int> bits;
    bool clock = false;
    for (const sim::PortAccess &a : trace) {
        if (a.kind != sim::PortAccess::Kind::ControlWrite) continue;
        bool now = a.value & 0x01;
        if (clock && !now) bits.push_back((a.value >> 2) & 1);
        clock = now;
    }
    return bits;
}

// The 16-bit words of the complete frames in the trace (the control bit dropped).
inline std::vector<uint16_t> words_sent(const std::vector<sim::PortAccess> &trace) {
    std::vector<int> bits = bits_sent(trace);
    std::vector<uint16_t> words;
    for (size_t i = 0; i + 17 <= bits.size(); i += 17) {
        uint16_t w = 0;
        for (size_t j = 1; j < 17; ++j) w = uint16_t(w << 1 | bits[i + j]);
        words.push_back(w);
    }
    return words;
}

// Puts fake system calls in place for the lifetime of the object.
class SysSwap {
public:
    explicit SysSwap(host::SysCalls &calls) : previous_(host::set_sys(&calls)) {}
    ~SysSwap() {
        lpt_release_all();
        host::set_sys(previous_);
    }

private:
    host::SysCalls *previous_;
};

// A target on a directly addressed port (io:0x378), played from a script: the answers of
// the next frames, and the line state. It records the words the host sends.
class ScriptedTarget : public host::SysCalls {
public:
    std::deque<uint32_t> answers;  // 17-bit answers, one per frame; 0x0FFFF when empty
    std::vector<uint16_t> sent;    // words of the complete frames
    uint8_t lines = 0xC8;          // status bits 7 (cable), 6 (power), 3 (FREEZE)
    uint16_t base = 0x378;
    uint64_t outs = 0;  // every outb, for "nothing was sent" checks

    int ioperm(unsigned long, unsigned long, int) override { return 0; }
    // The port's lock file is opened for real; the lock itself is left out, so that tests
    // in parallel processes do not hold each other off the base.
    int flock(int, int) override { return 0; }
    uint8_t inb(uint16_t port) override {
        if (port == base + 2) return control_;
        if (port != base + 1) return 0xFF;
        uint32_t answer = answers.empty() ? 0x0FFFF : answers.front();
        bool dso = (answer >> (16 - bits_)) & 1;
        return uint8_t(lines | (dso ? 0x00 : 0x20));
    }
    void outb(uint8_t value, uint16_t port) override {
        outs++;
        if (port != base + 2) return;
        bool released = (control_ & 0x01) && !(value & 0x01);
        control_ = value;
        if (!released) return;
        shift_ = (shift_ << 1 | ((value >> 2) & 1)) & 0x1FFFF;
        if (++bits_ < 17) return;
        bits_ = 0;
        sent.push_back(uint16_t(shift_));
        if (!answers.empty()) answers.pop_front();
    }

private:
    uint8_t control_ = 0x08;
    int bits_ = 0;
    uint32_t shift_ = 0;
};

// Opens LPT1 as io:0x378 on the scripted target and starts bgndio on it.
inline void open_scripted(ScriptedTarget &target) {
    lpt_release_all();
    setenv("KAVLO_LPT1", "io:0x378", 1);
    bdm_init(0, 0);
    target.sent.clear();
    target.outs = 0;
}
