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
// 15 bytes out and 3 back. A run of frames goes out in one transfer, in pieces of 160 frames
// each with its 0x87, whose answers are read while the next piece goes out
// (Device::transfer).
//
// Taking the target over: reset() asserts RESET with DSCLK (BKPT) low and releases RESET with
// DSCLK still low; the target's SIM holds RESET 512 more clocks and samples BKPT at their
// end. DSCLK stays low until FREEZE is seen, and the first frame starts from it: no rising
// edge comes before the target is in background mode (one while it runs is a breakpoint
// release, not a frame bit).
//
// Waiting for the target: wait_freeze() sends 0x81, 0x88 (wait until GPIOL1, ADBUS5, FREEZE,
// is high), 0x81 and the frames that are to follow the stop in one transfer. 0x88 has no timeout;
// when the host's bound runs out, the bit mode is reset (which ends it), MPSSE is entered again and
// the engine resynchronised.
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
    // Frames per piece of a transfer: 480 answer bytes, half the chip's IN FIFO. Also the
    // most frames that go behind a wait (wait_freeze).
    static constexpr size_t kPieceFrames = 160;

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
    // A reset pulse of us microseconds with DSCLK low before, during and after it (see above).
    bool reset(uint32_t us);
    // Waits until FREEZE is high, at most timeout_us on the device's clock, in one transfer;
    // while it waits, each_slice (may be null) is called about every slice_us. true: FREEZE
    // came, pins the lines then. false: the time ran out, or the lines before the wait showed
    // no power or no target (pins: those lines); the engine has been set up again. nullopt
    // after a USB error (or the link is lost). With count (at most 160) frames, they go out
    // behind the wait in the same transfer and run as soon as it ends (answers and frame_pins
    // as frames() gives them, valid when it returns true); they never run when it does not.
    std::optional<bool> wait_freeze(uint64_t timeout_us, uint64_t slice_us, void (*each_slice)(),
                                    uint8_t &pins, const uint16_t *words = nullptr,
                                    size_t count = 0, uint32_t *answers = nullptr,
                                    uint8_t *frame_pins = nullptr);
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
    bool transfer(const uint8_t *out, size_t out_length, uint8_t *in, size_t in_length,
                  Pieces pieces = {});
    bool sync_engine();
    bool enter_mpsse();
    void usb_error();

    std::unique_ptr<Device> device_;
    uint32_t khz_;
    bool lost_ = false;
    bool closed_ = false;
    std::string error_;
};

}  // namespace host::ftdi
