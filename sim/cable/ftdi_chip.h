// The USB cable's chip, as the host's USB stack sees it: an FT232H (0403:6014, high speed) with
// its control requests, its two bulk endpoints, its 1 KiB FIFOs each way and its MPSSE engine.
// The engine's ADBUS pins are wired through the USB cable model (usb_cable.h) to a target
// connector (a sim::Board's), so every clock edge the engine makes reaches the board at its
// simulated time. It uses the connector only.
//
// Pins (ADBUS, the MPSSE low byte; the level shifter does not invert):
//   0 SK   -> BKPT/DSCLK (1: high, idle)     1 DO  -> DSI
//   2 DI   <- DSO                             3 out -> step line (1: inactive)
//   4 out  -> RESET through an open-collector transistor (1: reset asserted; reads back as driven)
//   5 in   <- FREEZE (1: background mode)     6 in  <- target VDD sense (1: powered)
//   7 in   <- connector sense (0: the plug is on a target)
// A pin set as an input drives nothing: DSCLK then idles high (the target's pull-up), DSI is
// low, the step line inactive and the reset transistor off (the cable's pull resistors).
// Idle: 0x80 0x09 0x1B (SK 1, DO 0, step 1, reset 0; direction 0x1B).
//
// The engine is edge-exact. A shift puts its first bit on DO before the first clock edge and
// moves DO to the next bit at every write edge (falling with bit 0 of the opcode, rising
// without); after the last bit DO keeps that bit. Reads sample DI just before the read edge
// (rising unless bit 2 of the opcode). A shift of n bits makes 2n edges, so SK ends where it
// began. Started with SK high and data out on the falling edge, the first falling edge already
// moves DO to the second bit: the target latches bits 2..n and the first is lost, as on the
// chip. A frame that works (17 bits w16..w0, the control bit w16 first), 15 bytes out, 3 back:
//   0x80 (w16 << 1) | 0x08, 0x1B        SK low, DO = w16 (falling edge 1)
//   0x31 0x01 0x00 hi lo                 16 bits out on -ve, in on +ve, MSB first, from SK low;
//                                        hi lo = w16..w1 (the word >> 1): the rising edges 1-16
//                                        latch w16..w1 and sample DSO bits 16..1
//   0x80 (w0 << 1) | 0x08, 0x1B         DO = w0, SK still low
//   0x81                                 one byte: DSO bit 0 (ADBUS2), FREEZE, VDD, sense
//   0x80 (w0 << 1) | 0x09, 0x1B         SK high: rising edge 17; DSCLK idles high
// (The two data bytes hold w16..w1, not w15..w0: the shift presents its first bit before its
// first rising edge.)
//
// Commands: 0x80-0x83 (GPIO low/high byte; the high byte has nothing connected and its inputs
// read 1), the shifts with bit 6 (TMS) clear and bit 4 (write DO) or bit 5 (read DI) set, in
// byte mode (16-bit length, bytes - 1) and bit mode (length bits - 1, 1 to 8), every
// combination of bits 0 (-ve write), 2 (-ve read) and 3 (LSB first). Bit-mode reads return
// one byte: MSB first the bits shift in at bit 0 (the last bit read is bit 0), LSB first at
// bit 7 (the last bit read is bit 7) (recalled). A read-only shift leaves DO as it is.
// 0x84/0x85 loopback on/off (DI reads DO), 0x86 divisor (low, high), 0x87 send answers now,
// 0x88/0x89 wait until GPIOL1 (ADBUS5, FREEZE) reads high/low: the engine, and every command
// behind it, stalls until then (no timeout; a bit mode reset ends it), while the OUT FIFO
// fills; a bulk IN meanwhile waits up to the latency timer for the level to come,
// 0x8A/0x8B divide-by-5 off/on (60 MHz / 12 MHz base), 0x8C/0x8D three-phase clocking on/off
// (each bit then takes 1.5 periods; the edges keep their order), 0x8E clock n+1 bits, 0x8F
// clock (n+1) x 8 bits (no data; DO unchanged), 0x96/0x97 adaptive clocking on/off: with it
// on the engine waits for RTCK (ADBUS7, the connector sense, which never follows SK) and so
// stops clocking for good, until a reset or a bitmode change. Anything else, including the
// TMS shifts and the clocked waits on GPIOL1 (0x94, 0x95, 0x9C, 0x9D), is a bad opcode:
// answered 0xFA and the opcode, and the engine goes on with the next byte.
//
// Simulated time (the board's clock; the target's CPU runs as it advances):
//   one clock period per clocked bit: base / (2 x (1 + divisor)), base 12 MHz after enabling
//     MPSSE (divide-by-5 on), 60 MHz after 0x8A; the edges fall at every half period;
//   1 us per GPIO command (0x80-0x83): its pins change (or are sampled) at its start;
//   a round trip (FtdiChipConfig::round_trip_ns, 125 us by default) per host transfer: the
//     first bulk IN after a bulk OUT that returns answers. A bulk OUT that carries on a
//     transfer the chip took only in part (the host's write and read submitted together)
//     streams on in the same round trip.
//     If fewer answers than one packet's payload wait and no 0x87 came since they were
//     queued, the chip holds them for the latency timer (default 16 ms) instead; a bulk IN
//     with nothing waiting returns only the status bytes after the latency timer.
//
// Changes from the first declaration of this interface: control() also answers the standard
// requests a USB stack sends (GET_DESCRIPTOR, GET_STATUS, GET/SET_CONFIGURATION, SET_INTERFACE,
// CLEAR_FEATURE); the location is in the config (bus, address, port path); Counts has
// control_requests and bytes_in counts answer bytes only (without the status bytes);
// string_descriptor(); made on the target's connector (not on the board itself).
#pragma once
#include "connector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct FtdiChipConfig {
    uint16_t vid = 0x0403, pid = 0x6014;  // FT232H
    std::string serial = "KV000001";
    std::string product = "kavlo BDM cable";
    std::string manufacturer = "FTDI";
    // USB location: bus number, device address, port path ("1-2": bus 1, port 2).
    uint8_t bus = 1, address = 2;
    std::string port_path = "1-2";
    uint32_t fail_after_transfers = 0;    // 0: never; N: the Nth bulk transfer fails (USB error)
    uint32_t unplug_after_transfers = 0;  // 0: never; N: unplugged from the Nth bulk transfer on
    uint32_t short_reads = 0;             // 1: bulk IN returns at most one packet's data, and
                                          // every second one only the status bytes
    uint64_t round_trip_ns = 125'000;     // a USB round trip: one microframe at high speed
};

class MpsseEngine;

class FtdiChip {
public:
    static constexpr size_t kPacketSize = 512;                  // high speed bulk packets
    static constexpr size_t kFifoSize = 1024;                   // each way
    static constexpr uint8_t kStatus0 = 0x32, kStatus1 = 0x60;  // modem and line status

    // The chip plugged in and powered, in UART mode (MPSSE off, pins inputs) until a
    // SET_BITMODE. The target (its board) must outlive the chip.
    explicit FtdiChip(Connector &target, const FtdiChipConfig &config = {});
    ~FtdiChip();
    FtdiChip(const FtdiChip &) = delete;
    FtdiChip &operator=(const FtdiChip &) = delete;

    // A control transfer on endpoint 0 (bmRequestType, bRequest, wValue, wIndex). Vendor
    // requests as libftdi sends them (type 0x40 out, 0xC0 in; wIndex the interface, 0 or 1,
    // except SET_BAUDRATE, which carries divisor bits in its high byte):
    //   0x00 SIO_RESET: wValue 0 reset (both FIFOs, a command half received), 1 empty the OUT
    //        FIFO (host to chip, SIO_TCOFLUSH), 2 empty the IN FIFO (chip to host, SIO_TCIFLUSH)
    //   0x01 modem control, 0x02 flow control, 0x03 baud rate/divisor, 0x04 data
    //        characteristics, 0x06 event char, 0x07 error char: accepted, no effect
    //   0x05 POLL_MODEM_STATUS: 2 bytes (the two status bytes)
    //   0x09 SET_LATENCY_TIMER (1-255 ms; 0 stalls), 0x0A GET_LATENCY_TIMER: 1 byte
    //   0x0B SET_BITMODE: wValue = mode << 8 | mask; mode 0x00 back to UART mode, 0x02 MPSSE
    //        (engine reset: 12 MHz base, divisor 0, loopback, three-phase and adaptive
    //        clocking off; the mask is the pins' direction at once, driving 0 on those outputs,
    //        so pass 0 and set the pins with 0x80). Other modes stall.
    //   0x0C READ_PINS: 1 byte, ADBUS as 0x81 reads it
    //   0x90 READ_EEPROM: 2 bytes (a blank EEPROM: 0xFFFF); 0x91/0x92 stall
    // Standard requests: GET_DESCRIPTOR (device, configuration, string; truncated to
    // in_length), GET_STATUS (2 bytes), GET_CONFIGURATION (1 byte), SET_CONFIGURATION 0/1,
    // SET_INTERFACE 0, CLEAR_FEATURE. Returns the bytes put into `in` (IN requests), 0 for OUT
    // requests, -1 for a stall, a USB error or when unplugged.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *in,
                uint16_t in_length);

    // Bulk OUT (endpoint 0x02): the bytes go into the OUT FIFO and the engine executes them
    // at once (advancing the board's simulated time). Returns the bytes taken: fewer than
    // `length` when the engine stalls on a full IN FIFO and the OUT FIFO fills; the host sends
    // the rest after reading. -1 on a USB error (nothing taken) or when unplugged.
    // continued: the rest of the same host transfer (no new round trip).
    int bulk_out(const uint8_t *data, size_t length, bool continued = false);

    // Bulk IN (endpoint 0x81): packets of up to 512 bytes, each beginning with the two status
    // bytes; a packet with less than 510 bytes of answers ends the transfer; only the status
    // bytes when nothing is waiting. A stalled engine resumes as the IN FIFO empties, and
    // what it answers then goes into the same transfer. `length` is a multiple of 512 as a
    // USB stack asks (otherwise the last packet is cut short). Returns the bytes put into
    // `data`, -1 on a USB error (nothing moved) or when unplugged.
    int bulk_in(uint8_t *data, size_t length);

    // Unplugged (unplug_after_transfers was reached): every transfer fails from then on.
    bool unplugged() const;

    // Counters for the benchmarks and tests.
    struct Counts {
        uint64_t out_transfers = 0, in_transfers = 0;  // bulk transfers that succeeded
        uint64_t round_trips = 0;                      // as charged in simulated time
        uint64_t bytes_out = 0;                        // bytes taken by bulk OUT
        uint64_t bytes_in = 0;                         // answer bytes returned (no status bytes)
        uint64_t control_requests = 0;
    };
    const Counts &counts() const;

    // Descriptors as the device returns them: device (18 bytes; bcdUSB 2.00, bcdDevice 0x0900
    // for an FT232H, strings 1 manufacturer, 2 product, 3 serial), configuration (one
    // interface, class 0xFF, endpoints 0x81 IN and 0x02 OUT, bulk, 512 bytes), and string
    // descriptors (index 0: the language list, US English 0x0409; others UTF-16LE). An unknown
    // string index returns an empty vector.
    std::vector<uint8_t> device_descriptor() const;
    std::vector<uint8_t> config_descriptor() const;
    std::vector<uint8_t> string_descriptor(uint8_t index) const;
    std::string serial() const;
    std::string product() const;
    std::string manufacturer() const;
    const FtdiChipConfig &config() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sim
