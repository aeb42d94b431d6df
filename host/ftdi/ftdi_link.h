// The background debug port on the cable's MPSSE engine: frames, reset pulses, the breakpoint
// line, raw clocking and the line status, each as one or more USB round trips.
//
// Pins (ADBUS, the MPSSE low byte; the level shifter does not invert):
//   0 TCK/SK  out  BKPT/DSCLK, 1 high (idle)     4 GPIOL0 out  RESET, 1 asserted
//   1 TDI/DO  out  DSI                           5 GPIOL1 in   FREEZE, 1 in background mode
//   2 TDO/DI  in   DSO, not inverted             6 GPIOL2 in   target VDD sense, 1 powered
//   3 TMS/CS  out  step line, 1 inactive         7 GPIOL3 in   connector sense, 0 on a target
//
// A frame (17 bits, most significant first; the first is the control bit 0):
//   0x80 SK low, DO = bit 16       falling edge 1
//   0x31 0x01 0x00 bits 16..1      the shift puts its first bit on DO before its first
//                                  rising edge: rising edges 1-16 latch bits 16..1 and
//                                  sample DSO 16..1, its falling edges set the next bit
//   0x80 SK low, DO = bit 0
//   0x81                           DSO bit 0 with FREEZE, power and the sense: the line check
//   0x80 SK high, DO = bit 0       rising edge 17; DSCLK idles high
// 15 bytes out and 3 back. Frames go out in transfers of at most kMaxFrames, so that their
// answers (and a closing 0x87) never fill the chip's 1 KiB IN FIFO.
#pragma once
#include "ftdi_device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host::ftdi {

namespace pin {
constexpr uint8_t kSk = 0x01, kDo = 0x02, kDi = 0x04, kStepInactive = 0x08, kReset = 0x10;
constexpr uint8_t kFreeze = 0x20, kPower = 0x40, kNoPlug = 0x80;
constexpr uint8_t kDirections = 0x1B;           // SK, DO, step, reset driven
constexpr uint8_t kIdle = kSk | kStepInactive;  // 0x09
}  // namespace pin

class Link {
public:
    static constexpr size_t kMaxFrames = 320;  // 960 answer bytes per transfer

    Link(std::unique_ptr<Device> device, uint32_t khz);
    ~Link();
    // Puts the chip into MPSSE mode, synchronises with the engine, sets the clock and the idle
    // lines. false: the chip did not answer (error() says why).
    bool start();

    // Exchanges count frames; answers[i] receives the 17 bits the target sent in frame i,
    // pins[i] the lines read in it. With step_last the last frame's closing edge also
    // activates the step line. Returns the frames exchanged: count, or fewer after a USB error
    // (the engine has then been resynchronised, or the link is lost()).
    size_t frames(const uint16_t *words, size_t count, bool step_last, uint32_t *answers,
                  uint8_t *pins);
    // The lines now.
    std::optional<uint8_t> read_pins();
    // Drives the output pins (SK, DO, step, reset).
    bool drive(uint8_t outputs);
    // Waits without clocking.
    void pause_us(uint64_t us);
    // count bit times with DSI 0: DSO sampled before each falling edge into the low bits of
    // shift (24 bits kept), as the parallel port's bit loop does. pins: the lines before.
    bool clock_bits(uint32_t count, uint32_t &shift, uint8_t &pins);

    uint64_t clock_us();
    bool lost() const { return lost_; }
    const std::string &error() const { return error_; }
    const Device::Counts *counts() const { return device_->counts(); }
    // Leaves the lines idle and gives the chip back.
    void close() noexcept;

private:
    bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length);
    bool sync_engine();
    void usb_error();

    std::unique_ptr<Device> device_;
    uint32_t khz_;
    bool lost_ = false;
    bool closed_ = false;
    std::string error_;
};

}  // namespace host::ftdi
