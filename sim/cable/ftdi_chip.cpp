// The FT232H model: control requests, bulk endpoints with their FIFOs and status bytes, the
// descriptors, and the faults a test injects.
#include "ftdi_chip.h"

#include "mpsse.h"
#include "usb_cable.h"

#include <algorithm>
#include <deque>

namespace sim {

namespace {

constexpr size_t kPayload = FtdiChip::kPacketSize - 2;

// Vendor requests (bRequest).
constexpr uint8_t kSioReset = 0x00, kSioModemCtrl = 0x01, kSioSetFlowCtrl = 0x02,
                  kSioSetBaudRate = 0x03, kSioSetData = 0x04, kSioPollModemStatus = 0x05,
                  kSioSetEventChar = 0x06, kSioSetErrorChar = 0x07, kSioSetLatencyTimer = 0x09,
                  kSioGetLatencyTimer = 0x0A, kSioSetBitmode = 0x0B, kSioReadPins = 0x0C,
                  kSioReadEeprom = 0x90;
// SIO_RESET values.
constexpr uint16_t kResetSio = 0, kPurgeOut = 1, kPurgeIn = 2;
// Bit modes.
constexpr uint8_t kModeReset = 0x00, kModeMpsse = 0x02;
// Standard requests.
constexpr uint8_t kGetStatus = 0x00, kClearFeature = 0x01, kGetDescriptor = 0x06,
                  kGetConfiguration = 0x08, kSetConfiguration = 0x09, kSetInterface = 0x0B;

void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

}  // namespace

struct FtdiChip::State {
    State(Connector &target, const FtdiChipConfig &config)
        : connector(target), config(config), cable(connector), engine(cable, connector) {}

    Connector &connector;
    FtdiChipConfig config;
    UsbCable cable;
    MpsseEngine engine;
    bool mpsse = false;
    uint8_t latency_ms = 16;
    uint8_t configuration = 1;
    std::deque<uint8_t> out, in;  // the FIFOs: host to chip, chip to host
    bool send_now = false;        // 0x87 executed for the answers waiting
    bool round_trip_due = false;  // a bulk OUT since the last round trip
    bool unplugged = false;
    uint32_t transfers = 0;  // bulk transfers attempted
    uint32_t short_reads = 0;
    Counts counts;

    bool transfer_fails();
    void run() {
        if (!mpsse) return;
        engine.run(out, in, kFifoSize);
        if (engine.take_send_immediate()) send_now = true;
    }
    int vendor(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *in,
               uint16_t in_length);
    int standard(uint8_t request_type, uint8_t request, uint16_t value, uint8_t *in,
                 uint16_t in_length, const FtdiChip &chip);
};

// Numbers the bulk transfer and applies the injected faults to it.
bool FtdiChip::State::transfer_fails() {
    if (unplugged) return true;
    ++transfers;
    if (config.unplug_after_transfers && transfers >= config.unplug_after_transfers) {
        unplugged = true;
        cable.set_pins(0, 0);  // the chip loses power: its pins drive nothing
        return true;
    }
    return config.fail_after_transfers && transfers == config.fail_after_transfers;
}

FtdiChip::FtdiChip(Connector &target, const FtdiChipConfig &config)
    : s_(std::make_unique<State>(target, config)) {}
FtdiChip::~FtdiChip() = default;

// ---- control requests ----

namespace {

int reply(uint8_t *in, uint16_t in_length, const std::vector<uint8_t> &bytes) {
    size_t n = std::min<size_t>(in_length, bytes.size());
    if (n && !in) return -1;
    std::copy_n(bytes.begin(), n, in);
    return int(n);
}

}  // namespace

int FtdiChip::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                      uint8_t *in, uint16_t in_length) {
    State &s = *s_;
    if (s.unplugged) return -1;
    s.counts.control_requests++;
    switch (request_type & 0x60) {
        case 0x00:
            return s.standard(request_type, request, value, in, in_length, *this);
        case 0x40:
            return s.vendor(request_type, request, value, index, in, in_length);
        default:
            return -1;
    }
}

int FtdiChip::State::vendor(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t *data, uint16_t in_length) {
    bool device_to_host = request_type & 0x80;
    // wIndex names the interface (0 or 1: the FT232H has one); SET_BAUDRATE carries divisor
    // bits in its high byte.
    if ((index & 0xFF) > 1 || (request != kSioSetBaudRate && index > 1)) return -1;
    if (device_to_host) {
        switch (request) {
            case kSioPollModemStatus:
                return reply(data, in_length, {kStatus0, kStatus1});
            case kSioGetLatencyTimer:
                return reply(data, in_length, {latency_ms});
            case kSioReadPins:
                return reply(data, in_length, {cable.read_pins()});
            case kSioReadEeprom:
                return reply(data, in_length, {0xFF, 0xFF});
            default:
                return -1;
        }
    }
    switch (request) {
        case kSioReset:
            if (value == kResetSio || value == kPurgeOut) {
                out.clear();
                engine.drop_command();
            }
            if (value == kResetSio || value == kPurgeIn) {
                in.clear();
                send_now = false;
                run();  // a stalled engine goes on
            }
            return value <= kPurgeIn ? 0 : -1;
        case kSioModemCtrl:
        case kSioSetFlowCtrl:
        case kSioSetBaudRate:
        case kSioSetData:
        case kSioSetEventChar:
        case kSioSetErrorChar:
            return 0;
        case kSioSetLatencyTimer:
            if (value < 1 || value > 255) return -1;
            latency_ms = uint8_t(value);
            return 0;
        case kSioSetBitmode: {
            uint8_t mode = uint8_t(value >> 8), mask = uint8_t(value);
            if (mode == kModeReset) {
                mpsse = false;
                engine.disable();
                cable.set_pins(0, 0);
                return 0;
            }
            if (mode == kModeMpsse) {
                mpsse = true;
                engine.reset(mask);
                return 0;
            }
            return -1;  // the other bit modes are not modelled
        }
        default:
            return -1;
    }
}

int FtdiChip::State::standard(uint8_t request_type, uint8_t request, uint16_t value, uint8_t *data,
                              uint16_t in_length, const FtdiChip &chip) {
    bool device_to_host = request_type & 0x80;
    switch (request) {
        case kGetDescriptor: {
            if (!device_to_host) return -1;
            std::vector<uint8_t> d;
            switch (value >> 8) {
                case 1:
                    d = chip.device_descriptor();
                    break;
                case 2:
                    d = chip.config_descriptor();
                    break;
                case 3:
                    d = chip.string_descriptor(uint8_t(value));
                    break;
                default:
                    break;
            }
            if (d.empty()) return -1;
            return reply(data, in_length, d);
        }
        case kGetStatus:
            return device_to_host ? reply(data, in_length, {0, 0}) : -1;
        case kGetConfiguration:
            return device_to_host ? reply(data, in_length, {configuration}) : -1;
        case kSetConfiguration:
            if (device_to_host || value > 1) return -1;
            configuration = uint8_t(value);
            return 0;
        case kSetInterface:
            return !device_to_host && value == 0 ? 0 : -1;
        case kClearFeature:
            return device_to_host ? -1 : 0;
        default:
            return -1;
    }
}

// ---- bulk endpoints ----

int FtdiChip::bulk_out(const uint8_t *data, size_t length, bool continued) {
    State &s = *s_;
    if (s.transfer_fails()) return -1;
    s.counts.out_transfers++;
    if (!continued) s.round_trip_due = true;
    if (!s.mpsse) {  // UART mode: the bytes go out on a serial line that is not there
        s.counts.bytes_out += length;
        return int(length);
    }
    size_t taken = 0;
    while (taken < length) {
        size_t n = std::min(length - taken, kFifoSize - s.out.size());
        if (n == 0) break;  // the engine is stalled and the OUT FIFO full
        s.out.insert(s.out.end(), data + taken, data + taken + n);
        taken += n;
        s.run();
    }
    s.counts.bytes_out += taken;
    return int(taken);
}

int FtdiChip::bulk_in(uint8_t *data, size_t length) {
    State &s = *s_;
    if (s.transfer_fails() || length < 2) return -1;
    s.counts.in_transfers++;
    uint64_t latency_ns = uint64_t(s.latency_ms) * 1'000'000;
    bool waited = false;
    if (s.mpsse && s.engine.waiting() && s.in.size() < kPayload) {
        // The engine waits on GPIOL1: the answers behind the wait come when the level does,
        // else the status bytes when the latency timer runs out.
        uint64_t until = s.connector.now_ns() + latency_ns;
        s.engine.await(until);
        s.run();
        waited = s.connector.now_ns() >= until;
    }
    bool only_status = s.config.short_reads && !s.in.empty() && s.short_reads++ % 2 == 1;
    if (s.in.empty() || only_status) {
        // Nothing to send: the chip answers with the status bytes when its latency timer
        // runs out (a short read answers at once).
        if (!only_status && !waited) s.connector.advance(latency_ns);
        data[0] = kStatus0;
        data[1] = kStatus1;
        return 2;
    }
    if (!s.send_now && s.in.size() < kPayload) {
        // Less than a packet and no 0x87: the chip holds it until the latency timer.
        if (!waited) s.connector.advance(latency_ns);
        s.counts.round_trips++;
        s.round_trip_due = false;
    } else if (s.round_trip_due) {
        s.connector.advance(s.config.round_trip_ns);
        s.counts.round_trips++;
        s.round_trip_due = false;
    }
    size_t pos = 0;
    while (length - pos >= 2) {
        data[pos++] = kStatus0;
        data[pos++] = kStatus1;
        size_t n = std::min({kPayload, length - pos, s.in.size()});
        std::copy_n(s.in.begin(), n, data + pos);
        s.in.erase(s.in.begin(), s.in.begin() + long(n));
        pos += n;
        s.counts.bytes_in += n;
        s.run();  // a stalled engine goes on as the FIFO empties
        if (n < kPayload || s.config.short_reads || s.in.empty()) break;
    }
    if (s.in.empty()) s.send_now = false;
    return int(pos);
}

bool FtdiChip::unplugged() const {
    return s_->unplugged;
}
const FtdiChip::Counts &FtdiChip::counts() const {
    return s_->counts;
}

// ---- descriptors ----

std::vector<uint8_t> FtdiChip::device_descriptor() const {
    const FtdiChipConfig &c = s_->config;
    std::vector<uint8_t> d = {18, 1};
    put16(d, 0x0200);              // bcdUSB 2.00
    d.insert(d.end(), {0, 0, 0});  // class, subclass, protocol: per interface
    d.push_back(64);               // bMaxPacketSize0
    put16(d, c.vid);
    put16(d, c.pid);
    put16(d, 0x0900);              // bcdDevice: FT232H
    d.insert(d.end(), {1, 2, 3});  // iManufacturer, iProduct, iSerialNumber
    d.push_back(1);                // bNumConfigurations
    return d;
}

std::vector<uint8_t> FtdiChip::config_descriptor() const {
    std::vector<uint8_t> d = {9, 2};
    put16(d, 9 + 9 + 7 + 7);                 // wTotalLength
    d.insert(d.end(), {1, 1, 0, 0x80, 50});  // one interface, value 1, bus powered, 100 mA
    // Interface 0: vendor specific, two endpoints, the product string.
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    for (uint8_t ep : {uint8_t(0x81), uint8_t(0x02)}) {  // bulk IN, bulk OUT
        d.insert(d.end(), {7, 5, ep, 0x02});
        put16(d, kPacketSize);
        d.push_back(0);
    }
    return d;
}

std::vector<uint8_t> FtdiChip::string_descriptor(uint8_t index) const {
    const FtdiChipConfig &c = s_->config;
    if (index == 0) return {4, 3, 0x09, 0x04};  // US English
    const std::string *text = index == 1   ? &c.manufacturer
                              : index == 2 ? &c.product
                              : index == 3 ? &c.serial
                                           : nullptr;
    if (!text) return {};
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text->size()), 3};
    for (char ch : *text) put16(d, uint8_t(ch));
    return d;
}

std::string FtdiChip::serial() const {
    return s_->config.serial;
}
std::string FtdiChip::product() const {
    return s_->config.product;
}
std::string FtdiChip::manufacturer() const {
    return s_->config.manufacturer;
}
const FtdiChipConfig &FtdiChip::config() const {
    return s_->config;
}

}  // namespace sim
