// The flash driver, loaded as kavlo loads it and commanded through kavlo's mailbox (D0 the
// command and result, D1 count and buffer length, A0 flash and buffer address, A1 the
// buffer), on bgndcom's batched commands: the blocks go into the buffer with WRITE.L and
// chained FILL.L, the registers and the GO behind them in the same batches.
#pragma once
#include "srec.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavlo_write {

// A failure of the cable, the target or the driver: what() is one line for stderr, saying what
// failed and in kavlo's words why.
class TargetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The driver's data buffer, as its start command announces it.
struct Buffer {
    uint32_t address = 0, length = 0;
};

// Places the internal RAM at the address of the driver file's first data record, writes the
// file's data there, starts it at that address with A7 at the top of the 2 KiB and waits for
// its answer (0 in D0).
void load_driver(const kavlo_read::SrecData &driver);
// The start command: opens a job, announces the buffer.
Buffer driver_start();
void driver_stop();
// The erase command, waited for up to 10 minutes.
void driver_erase();
// The blocks of a job, handed to the driver one after the other.
class Programming {
public:
    explicit Programming(const Buffer &buffer) : buffer_(buffer) {}
    // Waits for the block before and takes its result (D0 read behind the wait, in its
    // transfer on a USB cable), writes this one into the buffer and gives the program command
    // for dest; returns while the driver programs.
    void block(uint32_t dest, const uint8_t *data, uint32_t len);
    // Waits for the last block and takes its result.
    void finish();

private:
    Buffer buffer_;
    bool running_ = false;  // a program command was given and its result is not taken yet
    uint32_t dest_ = 0, len_ = 0;
};

}  // namespace kavlo_write
