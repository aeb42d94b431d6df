// "ftdi:sim": the MPSSE model (sim/cable) in front of the simulated board, reached as libftdi
// reaches a chip: its vendor control requests and its two bulk endpoints, with the two
// modem-status bytes of every 512-byte packet stripped here as libftdi strips them.
#include "ftdi_device.h"

#include "board.h"
#include "ftdi_chip.h"

#include <algorithm>

namespace host::ftdi {

namespace {

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kSioReset = 0x00, kSioSetBitmode = 0x0B, kSioSetLatency = 0x09;
constexpr uint16_t kPurgeRx = 1, kPurgeTx = 2;
constexpr uint16_t kInterfaceA = 1;
constexpr size_t kPacket = 512;
// Reads that bring nothing before a transfer is given up: the model answers at once, so a
// few more than the packets a transfer can take.
constexpr int kEmptyReads = 64;

sim::FtdiChipConfig chip_config(sim::Board &board) {
    sim::FtdiChipConfig config;
    config.fail_after_transfers = board.fault_number("usbfail").value_or(0);
    config.unplug_after_transfers = board.fault_number("unplug").value_or(0);
    config.short_reads = board.has_fault("shortread") ? 1 : 0;
    return config;
}

class ModelDevice : public Device {
public:
    explicit ModelDevice(sim::Board &board) : board_(board), chip_(board, chip_config(board)) {
        control(kSioReset, 0);
        control(kSioSetLatency, 1);
    }

    bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                  uint64_t) override {
        size_t sent = 0, got = 0;
        int empty = 0;
        while (sent < out_length || got < in_length) {
            if (sent < out_length) {
                int rc = chip_.bulk_out(out + sent, out_length - sent);
                if (rc < 0) return usb_fail("write");
                sent += static_cast<size_t>(rc);
                if (sent == out_length) continue;  // then read
            }
            // The engine stalls on a full IN FIFO: reading lets it go on.
            uint8_t packets[4 * kPacket];
            int rc = chip_.bulk_in(packets, sizeof packets);
            if (rc < 0) return usb_fail("read");
            size_t before = got;
            for (size_t start = 0; start < static_cast<size_t>(rc); start += kPacket) {
                size_t end = std::min(static_cast<size_t>(rc), start + kPacket);
                for (size_t k = start + 2; k < end && got < in_length; k++) in[got++] = packets[k];
            }
            if (got == before && ++empty > kEmptyReads) {
                error_ = "the cable's answers did not all come (" + std::to_string(got) + " of " +
                         std::to_string(in_length) + " bytes)";
                return false;
            }
        }
        return true;
    }
    bool purge() override { return control(kSioReset, kPurgeRx) && control(kSioReset, kPurgeTx); }
    bool set_bitmode(uint8_t mask, uint8_t mode) override {
        return control(kSioSetBitmode, static_cast<uint16_t>(mode << 8 | mask));
    }
    void pause_us(uint64_t us) override {
        board_.wait(static_cast<uint32_t>(us * 1000 / sim::kDelayUnitNs));
    }
    uint64_t clock_us() override { return board_.now_us(); }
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
    sim::FtdiChip chip_;
    mutable Counts counts_;
    std::string error_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Device> open_model(sim::Board &board) {
    return std::make_unique<ModelDevice>(board);
}

}  // namespace host::ftdi
