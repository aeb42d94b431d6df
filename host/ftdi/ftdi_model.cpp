// "ftdi:sim": the MPSSE model (sim/cable) in front of the simulated board, reached as libftdi
// reaches a chip: its vendor control requests and its two bulk endpoints, with the two
// modem-status bytes of every 512-byte packet stripped here as libftdi strips them.
#include "ftdi_device.h"

#include "board.h"
#include "board_probe.h"
#include "ftdi_chip.h"

#include <algorithm>

namespace host::ftdi {

namespace {

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kSioReset = 0x00, kSioSetBitmode = 0x0B, kSioSetLatency = 0x09;
constexpr uint16_t kPurgeRx = 1, kPurgeTx = 2;
constexpr uint16_t kInterfaceA = 1;
constexpr size_t kPacket = 512;

sim::FtdiChipConfig chip_config(const sim::BoardProbe &probe, uint32_t round_trip_us) {
    sim::FtdiChipConfig config;
    config.round_trip_ns = uint64_t(round_trip_us) * 1000;
    config.fail_after_transfers = probe.faults().number("usbfail").value_or(0);
    config.unplug_after_transfers = probe.faults().number("unplug").value_or(0);
    config.short_reads = probe.faults().has("shortread") ? 1 : 0;
    return config;
}

class ModelDevice : public Device {
public:
    ModelDevice(sim::Board &board, uint32_t round_trip_us)
        : board_(board),
          probe_(board),
          chip_(board.connector(), chip_config(probe_, round_trip_us)) {
        control(kSioReset, 0);
        control(kSioSetLatency, 1);
    }

    bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                  uint64_t timeout_us, Pieces pieces) override {
        size_t piece = pieces.out ? pieces.out : out_length;
        uint64_t deadline = clock_us() + timeout_us;
        size_t sent = 0, got = 0;
        while (sent < out_length || got < in_length) {
            // The answers of the pieces sent so far; the next piece goes once they are in.
            size_t due = pieces.out ? std::min(in_length, sent / piece * pieces.in) : 0;
            if (sent < out_length && got >= due) {
                size_t n = std::min(piece, out_length - sent);
                // A piece after the first streams on in the same round trip, as the read
                // submitted with the write keeps the IN FIFO moving.
                int rc = chip_.bulk_out(out + sent, n, sent > 0);
                if (rc < 0) return usb_fail("write");
                sent += static_cast<size_t>(rc);
                continue;
            }
            long rc = read_some(in + got, in_length - got);
            if (rc < 0) return false;
            got += static_cast<size_t>(rc);
            if (rc == 0 && clock_us() > deadline) {
                error_ = "the cable's answers did not all come (" + std::to_string(got) + " of " +
                         std::to_string(in_length) + " bytes)";
                return false;
            }
        }
        return true;
    }
    long receive(uint8_t *in, size_t in_length, uint64_t timeout_us) override {
        uint64_t deadline = clock_us() + timeout_us;
        size_t got = 0;
        while (got < in_length) {
            long rc = read_some(in + got, in_length - got);
            if (rc < 0) return -1;
            got += static_cast<size_t>(rc);
            if (rc == 0 && clock_us() >= deadline) break;
        }
        return static_cast<long>(got);
    }
    bool purge() override { return control(kSioReset, kPurgeRx) && control(kSioReset, kPurgeTx); }
    bool set_bitmode(uint8_t mask, uint8_t mode) override {
        return control(kSioSetBitmode, static_cast<uint16_t>(mode << 8 | mask));
    }
    void pause_us(uint64_t us) override { board_.connector().advance(us * 1000); }
    uint64_t clock_us() override { return probe_.now_us(); }
    bool gone() override { return chip_.unplugged(); }
    std::string error() const override { return error_; }
    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        if (!chip_.unplugged()) control(kSioSetBitmode, 0);
    }
    const Counts *counts() const override {
        const sim::FtdiChip::Counts &c = chip_.counts();
        counts_ = {c.out_transfers + c.in_transfers, c.round_trips, c.bytes_out, c.bytes_in};
        return &counts_;
    }

private:
    // One bulk IN, its status bytes stripped: the answer bytes it brought (the engine stalls
    // on a full IN FIFO, and reading lets it go on; with nothing to send the chip answers
    // after its latency timer), or -1.
    long read_some(uint8_t *in, size_t wanted) {
        uint8_t packets[4 * kPacket];
        int rc = chip_.bulk_in(packets, sizeof packets);
        if (rc < 0) return usb_fail("read") ? 0 : -1;
        size_t got = 0;
        for (size_t start = 0; start < static_cast<size_t>(rc); start += kPacket) {
            size_t end = std::min(static_cast<size_t>(rc), start + kPacket);
            for (size_t k = start + 2; k < end && got < wanted; k++) in[got++] = packets[k];
        }
        return static_cast<long>(got);
    }
    bool control(uint8_t request, uint16_t value) {
        if (chip_.control(kVendorOut, request, value, kInterfaceA, nullptr, 0) >= 0) return true;
        return usb_fail("control request");
    }
    bool usb_fail(const char *what) {
        error_ = std::string("USB ") + what +
                 " failed: " + (chip_.unplugged() ? "LIBUSB_ERROR_NO_DEVICE" : "LIBUSB_ERROR_IO");
        return false;
    }

    sim::Board &board_;
    sim::BoardProbe probe_;  // the fault list, and the clock
    sim::FtdiChip chip_;
    mutable Counts counts_;
    std::string error_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Device> open_model(sim::Board &board, uint32_t round_trip_us) {
    return std::make_unique<ModelDevice>(board, round_trip_us);
}

}  // namespace host::ftdi
