#include "ftdi_link.h"

#include <algorithm>
#include <vector>

namespace host::ftdi {

namespace {

constexpr uint8_t kSetLow = 0x80, kReadLow = 0x81, kShiftBytes = 0x31, kSendImmediate = 0x87;
constexpr uint8_t kWaitGpiol1High = 0x88;
constexpr uint8_t kDivideBy5Off = 0x8A, kThreePhaseOff = 0x8D, kAdaptiveOff = 0x97;
constexpr uint8_t kLoopbackOff = 0x85, kDivisor = 0x86, kBadOpcode = 0xAA;
constexpr uint8_t kBitmodeReset = 0x00, kBitmodeMpsse = 0x02;
constexpr uint32_t kBaseKhz = 60000;  // H chips with divide-by-5 off
// The answers of a transfer take a few microframes; a cable that has not answered all of
// them within this is treated as a USB error.
constexpr uint64_t kTransferTimeoutUs = 1'000'000;

void put_pins(std::vector<uint8_t> &out, uint8_t value) {
    out.insert(out.end(), {kSetLow, value, pin::kDirections});
}

}  // namespace

Link::Link(std::unique_ptr<Device> device, uint32_t khz) : device_(std::move(device)), khz_(khz) {}

Link::~Link() {
    close();
}

bool Link::transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                    Pieces pieces) {
    if (lost_) return false;
    if (device_->transfer(out, out_length, in, in_length, kTransferTimeoutUs, pieces)) return true;
    usb_error();
    return false;
}

// After a USB error the engine may hold half a command or answers nobody reads: empty the
// FIFOs and synchronise again. When that fails too, the cable is lost.
void Link::usb_error() {
    error_ = device_->error();
    if (device_->gone() || !device_->purge() || !sync_engine()) lost_ = true;
}

// A bad opcode is answered with 0xFA and the opcode.
bool Link::sync_engine() {
    uint8_t out[2] = {kBadOpcode, kSendImmediate};
    uint8_t in[2] = {0, 0};
    if (!device_->transfer(out, sizeof out, in, sizeof in, kTransferTimeoutUs)) {
        if (error_.empty()) error_ = device_->error();
        return false;
    }
    if (in[0] != 0xFA || in[1] != kBadOpcode) {
        error_ = "the cable's MPSSE engine does not answer as one";
        return false;
    }
    return true;
}

bool Link::start() {
    return enter_mpsse();
}

// Bit mode reset (which also ends a wait on GPIOL1), MPSSE, the engine synchronised, the
// clock set and the lines idle.
bool Link::enter_mpsse() {
    if (!device_->set_bitmode(0, kBitmodeReset) || !device_->purge() ||
        !device_->set_bitmode(0, kBitmodeMpsse)) {  // pins as inputs until the first 0x80
        error_ = device_->error();
        return false;
    }
    if (!sync_engine()) return false;
    uint32_t divisor = (kBaseKhz / (2 * khz_)) - 1;
    if (kBaseKhz / (2 * khz_) == 0) divisor = 0;
    std::vector<uint8_t> out{kDivideBy5Off,
                             kAdaptiveOff,
                             kThreePhaseOff,
                             kLoopbackOff,
                             kDivisor,
                             static_cast<uint8_t>(divisor),
                             static_cast<uint8_t>(divisor >> 8)};
    put_pins(out, pin::kIdle);
    out.push_back(kReadLow);
    out.push_back(kSendImmediate);
    uint8_t lines = 0;
    if (!device_->transfer(out.data(), out.size(), &lines, 1, kTransferTimeoutUs)) {
        error_ = device_->error();
        return false;
    }
    return true;
}

namespace {

// The five commands of a frame (see ftdi_link.h). With step, its closing edge also activates
// the step line.
void put_frame(std::vector<uint8_t> &out, uint16_t word, bool step) {
    uint8_t bit0 = (word & 1) ? pin::kDo : 0;
    // Bit 16, the control bit, is 0. The shift presents its first bit before its first rising
    // edge, so its two bytes are bits 16..1: the word shifted right by one.
    uint16_t high = static_cast<uint16_t>(word >> 1);
    put_pins(out, pin::kStepInactive);
    out.insert(out.end(), {kShiftBytes, 0x01, 0x00, static_cast<uint8_t>(high >> 8),
                           static_cast<uint8_t>(high)});
    put_pins(out, pin::kStepInactive | bit0);
    out.push_back(kReadLow);
    put_pins(out, static_cast<uint8_t>(pin::kSk | bit0 | (step ? 0 : pin::kStepInactive)));
}

// The 17 bits and the lines of frames' answers, 3 bytes each.
void take_answers(const uint8_t *in, size_t count, uint32_t *answers, uint8_t *pins) {
    for (size_t i = 0; i < count; i++) {
        const uint8_t *a = in + 3 * i;
        uint32_t dso16 = uint32_t(a[0]) << 8 | a[1];
        answers[i] = (dso16 << 1 | ((a[2] & pin::kDi) ? 1 : 0)) & 0x1FFFF;
        pins[i] = a[2];
    }
}

}  // namespace

size_t Link::frames(const uint16_t *words, size_t count, bool step_last, uint32_t *answers,
                    uint8_t *pins) {
    if (count == 0) return 0;
    std::vector<uint8_t> out;
    out.reserve(16 * count);
    for (size_t i = 0; i < count; i++) {
        put_frame(out, words[i], step_last && i + 1 == count);
        if ((i + 1) % kPieceFrames == 0 || i + 1 == count) out.push_back(kSendImmediate);
    }
    std::vector<uint8_t> in(3 * count);
    if (!transfer(out.data(), out.size(), in.data(), in.size(),
                  {15 * kPieceFrames + 1, 3 * kPieceFrames}))
        return 0;
    take_answers(in.data(), count, answers, pins);
    return count;
}

bool Link::reset(uint32_t us) {
    if (!drive(pin::kStepInactive | pin::kReset)) return false;  // DSCLK low, RESET asserted
    pause_us(us);
    return drive(pin::kStepInactive);  // RESET released, DSCLK still low
}

std::optional<bool> Link::wait_freeze(uint64_t timeout_us, uint64_t slice_us, void (*each_slice)(),
                                      uint8_t &pins, const uint16_t *words, size_t count,
                                      uint32_t *answers, uint8_t *frame_pins) {
    if (lost_) return std::nullopt;
    if (count > kPieceFrames) count = kPieceFrames;
    // The lines before the wait come with the latency timer, the lines after it when FREEZE
    // does: a target without power or a cable off its plug ends the wait early. The frames
    // behind the wait run as soon as it ends.
    std::vector<uint8_t> out{kReadLow, kWaitGpiol1High, kReadLow};
    for (size_t i = 0; i < count; i++) put_frame(out, words[i], false);
    out.push_back(kSendImmediate);
    if (!transfer(out.data(), out.size(), nullptr, 0)) return std::nullopt;
    std::vector<uint8_t> in(2 + 3 * count);
    size_t got = 0;
    uint64_t start = device_->clock_us();
    for (;;) {
        uint64_t spent = device_->clock_us() - start;
        uint64_t slice = std::min(slice_us, timeout_us > spent ? timeout_us - spent : 0);
        long rc = device_->receive(in.data() + got, in.size() - got, slice);
        if (rc < 0) {
            usb_error();
            return std::nullopt;
        }
        got += static_cast<size_t>(rc);
        pins = in[got >= 2 ? 1 : 0];
        if (got == in.size()) {
            take_answers(in.data() + 2, count, answers, frame_pins);
            return true;
        }
        if (got >= 2) {  // FREEZE came: the frames' answers follow at once
            if (device_->clock_us() - start >= timeout_us + kTransferTimeoutUs) {
                usb_error();
                return std::nullopt;
            }
            continue;
        }
        if (got == 1 && (!(in[0] & pin::kPower) || (in[0] & pin::kNoPlug))) break;
        if (device_->clock_us() - start >= timeout_us) break;
        if (each_slice) each_slice();
    }
    // Only disabling the controller ends the wait.
    if (!enter_mpsse()) {
        lost_ = true;
        return std::nullopt;
    }
    return false;
}

std::optional<uint8_t> Link::read_pins() {
    uint8_t out[2] = {kReadLow, kSendImmediate};
    uint8_t lines = 0;
    if (!transfer(out, sizeof out, &lines, 1)) return std::nullopt;
    return lines;
}

bool Link::drive(uint8_t outputs) {
    std::vector<uint8_t> out;
    put_pins(out, outputs);
    return transfer(out.data(), out.size(), nullptr, 0);
}

void Link::pause_us(uint64_t us) {
    if (!lost_) device_->pause_us(us);
}

bool Link::clock_bits(uint32_t count, uint32_t &shift, uint8_t &pins) {
    auto first = read_pins();
    if (!first) return false;
    pins = *first;
    // The bit sent is bit 23 of the shift, so at most 24 bits go out before their answers.
    std::vector<uint8_t> out;
    uint8_t in[24];
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = std::min<uint32_t>(count - done, 24);
        out.clear();
        for (uint32_t i = 0; i < n; i++) {
            uint8_t dsi = ((shift >> (23 - i)) & 1) ? pin::kDo : 0;
            out.push_back(kReadLow);
            put_pins(out, pin::kStepInactive | dsi);
            put_pins(out, pin::kIdle | dsi);
        }
        out.push_back(kSendImmediate);
        if (!transfer(out.data(), out.size(), in, n)) return false;
        for (uint32_t i = 0; i < n; i++)
            shift = ((shift << 1) | ((in[i] & pin::kDi) ? 1 : 0)) & 0xFFFFFF;
        done += n;
    }
    return true;
}

uint64_t Link::clock_us() {
    return device_->clock_us();
}

void Link::close() noexcept {
    if (closed_) return;
    closed_ = true;
    if (!lost_) {
        uint8_t out[3] = {kSetLow, pin::kIdle, pin::kDirections};
        device_->transfer(out, sizeof out, nullptr, 0, kTransferTimeoutUs);
    }
    device_->close();
}

}  // namespace host::ftdi
