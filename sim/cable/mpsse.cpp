// The MPSSE engine: command decoding, and the shifts edge by edge.
#include "mpsse.h"

namespace sim {

namespace {

constexpr uint8_t kBadOpcode = 0xFA;
constexpr uint64_t kGpioNs = 1000;  // a GPIO command, 0x80-0x83

// Shift opcode bits.
constexpr uint8_t kWriteNeg = 0x01, kBitMode = 0x02, kReadNeg = 0x04, kLsbFirst = 0x08,
                  kWriteDo = 0x10, kReadDi = 0x20, kWriteTms = 0x40;

// The bytes that follow an opcode before it can start (data bytes of a shift come as it
// clocks); -1 for a bad opcode.
int header_length(uint8_t op) {
    if (!(op & 0x80)) {
        if (op & kWriteTms) return -1;                // TMS shifts: not on this cable
        if (!(op & (kWriteDo | kReadDi))) return -1;  // neither data out nor in
        return op & kBitMode ? 1 : 2;
    }
    switch (op) {
        case 0x80:  // set ADBUS: value, direction
        case 0x82:  // set ACBUS
        case 0x86:  // clock divisor: low, high
        case 0x8F:  // clock (n + 1) x 8 bits: low, high
            return 2;
        case 0x8E:  // clock n + 1 bits
            return 1;
        case 0x81:  // read ADBUS
        case 0x83:  // read ACBUS
        case 0x84:  // loopback on
        case 0x85:  // loopback off
        case 0x87:  // send the answers now
        case 0x88:  // wait until GPIOL1 is high
        case 0x89:  // wait until GPIOL1 is low
        case 0x8A:  // divide-by-5 off: 60 MHz base
        case 0x8B:  // divide-by-5 on: 12 MHz base
        case 0x8C:  // three-phase clocking on
        case 0x8D:  // three-phase clocking off
        case 0x96:  // adaptive clocking on
        case 0x97:  // adaptive clocking off
            return 0;
        default:
            return -1;
    }
}

}  // namespace

void MpsseEngine::reset(uint8_t direction) {
    drop_command();
    stalled_ = hung_ = send_immediate_ = waiting_ = false;
    divisor_ = 0;
    divide_by_5_ = true;
    three_phase_ = adaptive_ = loopback_ = false;
    high_value_ = high_direction_ = 0;
    tick_rest_ = 0;
    cable_.set_pins(0, direction);
}

void MpsseEngine::drop_command() {
    active_ = false;
    shift_ = {};
}

void MpsseEngine::disable() {
    drop_command();
    waiting_ = false;
}

void MpsseEngine::await(uint64_t until_ns) {
    if (waiting_) cable_.await_gpiol1(wait_high_, until_ns);
}

bool MpsseEngine::take_send_immediate() {
    bool was = send_immediate_;
    send_immediate_ = false;
    return was;
}

uint32_t MpsseEngine::frequency_hz() const {
    uint32_t base = divide_by_5_ ? 12'000'000 : 60'000'000;
    return base / (2 * (1 + uint32_t(divisor_)));
}

void MpsseEngine::run(std::deque<uint8_t> &out, std::deque<uint8_t> &in, size_t in_capacity) {
    stalled_ = false;
    while (!hung_) {
        if (waiting_) {
            if (bool(cable_.read_pins() & adbus::kFreeze) != wait_high_) return;
            waiting_ = false;
        }
        if (active_) {
            if (!step(out, in, in_capacity)) return;
            continue;
        }
        if (out.empty()) return;
        uint8_t op = out.front();
        int need = header_length(op);
        if (need < 0) {
            if (in.size() + 2 > in_capacity) {
                stalled_ = true;
                return;
            }
            out.pop_front();
            in.push_back(kBadOpcode);
            in.push_back(op);
            continue;
        }
        if (out.size() < size_t(1 + need)) return;  // the rest comes with the next transfer
        if ((op == 0x81 || op == 0x83) && in.size() >= in_capacity) {
            stalled_ = true;
            return;
        }
        uint8_t header[2] = {0, 0};
        out.pop_front();
        for (int i = 0; i < need; ++i) {
            header[i] = out.front();
            out.pop_front();
        }
        start(op, header, in);
    }
}

// An opcode with its header: the settings and GPIO commands are done at once, a shift or
// clock command is set up for step().
bool MpsseEngine::start(uint8_t op, const uint8_t *h, std::deque<uint8_t> &in) {
    uint16_t length = uint16_t(h[0] | h[1] << 8);
    switch (op) {
        case 0x80:
            cable_.set_pins(h[0], h[1]);
            clock_.advance(kGpioNs);
            return true;
        case 0x81: {
            uint8_t pins = cable_.read_pins();
            if (loopback_)  // DI reads the engine's DO
                pins =
                    uint8_t((pins & ~adbus::kDi) | (cable_.value() & adbus::kDo ? adbus::kDi : 0));
            in.push_back(pins);
            clock_.advance(kGpioNs);
            return true;
        }
        case 0x82:
            high_value_ = h[0];
            high_direction_ = h[1];
            clock_.advance(kGpioNs);
            return true;
        case 0x83:
            in.push_back(uint8_t((high_value_ & high_direction_) | ~high_direction_));
            clock_.advance(kGpioNs);
            return true;
        case 0x84:
        case 0x85:
            loopback_ = op == 0x84;
            return true;
        case 0x86:
            divisor_ = length;
            return true;
        case 0x87:
            send_immediate_ = true;
            return true;
        case 0x88:
        case 0x89:
            waiting_ = true;
            wait_high_ = op == 0x88;
            return true;
        case 0x8A:
        case 0x8B:
            divide_by_5_ = op == 0x8B;
            return true;
        case 0x8C:
        case 0x8D:
            three_phase_ = op == 0x8C;
            return true;
        case 0x96:
        case 0x97:
            adaptive_ = op == 0x96;
            return true;
        default:
            break;
    }
    shift_ = {};
    Shift &s = shift_;
    s.op = op;
    if (op == 0x8E) {
        s.bits = uint32_t(h[0]) + 1;
    } else if (op == 0x8F) {
        s.bits = (uint32_t(length) + 1) * 8;
    } else {
        s.write = op & kWriteDo;
        s.read = op & kReadDi;
        s.bits = op & kBitMode ? (h[0] & 7u) + 1 : (uint32_t(length) + 1) * 8;
        s.answer_bits = op & kBitMode ? s.bits : 8;
    }
    active_ = true;
    return true;
}

// The data byte that holds `bit` is fetched from the OUT FIFO; false: it has not arrived.
bool MpsseEngine::fetch(uint32_t bit, std::deque<uint8_t> &out) {
    Shift &s = shift_;
    while (s.data_base + s.data.size() <= bit / 8) {
        if (out.empty()) return false;
        s.data.push_back(out.front());
        out.pop_front();
    }
    return true;
}

bool MpsseEngine::data_bit(uint32_t bit) const {
    const Shift &s = shift_;
    uint8_t byte = s.data[bit / 8 - s.data_base];
    unsigned pos = bit % 8;
    return (s.op & kLsbFirst ? byte >> pos : byte >> (7 - pos)) & 1;
}

void MpsseEngine::half_period() {
    // Half a period is (1 + divisor) ticks of the base clock; three-phase clocking takes 1.5
    // periods per bit. Counted in ns x 2 x base, so that no fraction is lost.
    uint64_t base = divide_by_5_ ? 12'000'000 : 60'000'000;
    tick_rest_ += (three_phase_ ? 3 : 2) * (1 + uint64_t(divisor_)) * 1'000'000'000;
    clock_.advance(tick_rest_ / (2 * base));
    tick_rest_ %= 2 * base;
}

void MpsseEngine::pins(uint8_t value) {
    cable_.set_pins(value, cable_.direction());
}

// One step of a shift or clock command: its start (DO takes the first bit), or one clock
// edge. false: it waits for a data byte or for room in the IN FIFO.
bool MpsseEngine::step(std::deque<uint8_t> &out, std::deque<uint8_t> &in, size_t in_capacity) {
    Shift &s = shift_;
    if (adaptive_) {  // RTCK (the connector sense) never follows SK
        hung_ = true;
        return false;
    }
    if (!s.started) {
        s.sk_low = !(cable_.value() & adbus::kSk);
        if (s.write) {
            if (!fetch(0, out)) return false;
            uint8_t v = cable_.value() & ~adbus::kDo;
            if (data_bit(0)) v |= adbus::kDo;
            pins(v);
        }
        s.started = true;
        return true;
    }
    bool rising = s.sk_low == (s.edge == 0);
    bool write_edge = s.write && rising == !(s.op & kWriteNeg);
    bool read_edge = s.read && rising == !(s.op & kReadNeg);
    bool next = s.bit + 1 < s.bits;
    if (write_edge && next && !fetch(s.bit + 1, out)) return false;
    if (read_edge && s.acc_bits + 1 == s.answer_bits && in.size() >= in_capacity) {
        stalled_ = true;
        return false;
    }
    half_period();
    bool di = false;
    if (read_edge)  // sampled just before the edge
        di = loopback_ ? cable_.value() & adbus::kDo : cable_.read_pins() & adbus::kDi;
    pins(cable_.value() ^ adbus::kSk);
    if (write_edge && next) {  // DO follows the edge (the chip's output delay)
        uint8_t v = cable_.value() & ~adbus::kDo;
        if (data_bit(s.bit + 1)) v |= adbus::kDo;
        pins(v);
    }
    if (read_edge) {
        if (s.op & kLsbFirst)
            s.acc = uint8_t(s.acc >> 1 | (di ? 0x80 : 0));
        else
            s.acc = uint8_t(s.acc << 1 | (di ? 1 : 0));
        if (++s.acc_bits == s.answer_bits) {
            in.push_back(s.acc);
            s.acc = 0;
            s.acc_bits = 0;
        }
    }
    if (++s.edge == 2) {
        s.edge = 0;
        ++s.bit;
        while (!s.data.empty() && s.data_base < s.bit / 8) {
            s.data.pop_front();
            s.data_base++;
        }
    }
    if (s.bit == s.bits) drop_command();
    return true;
}

}  // namespace sim
