/*
 * Loads the flash driver into the target's internal RAM and gives it commands, each a code in D0
 * followed by GO. The driver stops when it is done, and a D0 other than 0 is thrown as a
 * TargetError, as is a failed exchange. Plain commands wait for their result at once, while
 * Programming leaves it to the next block or to finish, so the host can return while the driver
 * works. A job therefore runs driver_start, the blocks, finish and driver_stop, in that order.
 */
#include "mailbox.h"

#include "numbers.h"
#include "target.h"

#include "bgndcom.h"
#include "bgndprg_wait.h"

#include <cstdio>

namespace kavlo_write {

namespace {

constexpr uint32_t kIramMcr = 0xFFFB00, kIramBar = 0xFFFB04, kIramSize = 0x800;
constexpr uint32_t kCmdStart = 0x01, kCmdStop = 0x02, kCmdErase = 0x10, kCmdProgram = 0x21;

// A failed exchange while doing what, with the cause in kavlo's words and what to do.
[[noreturn]] void interface_failed(const std::string &what, uint32_t response) {
    std::string cause = "(" + kavlo_read::response_words(response) + ")";
    // The upper half of the response is its class: 0x00030000 gives 3, a lost target.
    switch (response >> 16) {
        case 3:
            throw TargetError("the target was lost " + what + " " + cause +
                              "; check the cable and the target's power");
        case 2:
            throw TargetError("the cable was lost " + what + " " + cause +
                              "; check the cable and KAVLO_LPTn");
        default:
            throw TargetError("the target failed " + what + " " + cause);
    }
}

// The driver stops again after its work (what): D0 holds its result, read behind the wait
// (on a USB cable in the wait's own transfer).
void take_result(const std::string &what, uint64_t limit_us) {
    uint32_t d0 = 0;
    int16_t stopped = 0;
    uint32_t r = BCM_RdRegWhenStopped("D0 ", &d0, limit_us, nullptr, nullptr, &stopped);
    // Tested before r, because a wait that ran out also gives a response other than 0 and would be
    // reported as a failed read of D0.
    if (stopped != 0)
        throw TargetError("the flash driver did not stop after the " + what + " within " +
                          std::to_string(limit_us / 1000000) + " s (the target is left running)");
    if (r != 0) interface_failed("reading D0 after the " + what, r);
    if (d0 != 0)
        throw TargetError("the flash driver reported failure after the " + what +
                          ": D0 = " + hex(d0, 8) +
                          " (the driver's result code; the sample driver's codes are listed in "
                          "kavlo(1))");
}

// A command: D0, then GO in the frame after it.
void command(uint32_t code, const std::string &what, uint64_t limit_us) {
    const char *names[] = {"D0 "};
    // With no data the write consists of D0 and the GO alone.
    if (uint32_t r = BCM_WriteBlockGo(0, nullptr, 0, names, &code, 1))
        interface_failed("giving the driver the " + what, r);
    take_result(what, limit_us);
}

// The one piece that moves a block: into the buffer, the program command's registers behind
// it and the GO that starts it, in bgndcom's chained batches.
uint32_t transfer_block(const Buffer &buffer, uint32_t dest, const uint8_t *data, uint32_t len) {
    const char *names[] = {"D0 ", "D1 ", "A0 ", "A1 "};
    const uint32_t values[] = {kCmdProgram, len, dest, buffer.address};
    return BCM_WriteBlockGo(buffer.address, data, len, names, values, 4);
}

std::string block_words(uint32_t dest, uint32_t len) {
    // The end is shown inclusive: 0x100 bytes at 0x1000 end at 0x10FF. This needs a len of at
    // least 1, which gather_blocks keeps to.
    return "program command for " + hex(dest, 6) + "-" + hex(dest + len - 1, 6);
}

}  // namespace

void load_driver(const kavlo_read::SrecData &driver) {
    uint32_t base = driver.first_address;
    BCM_WriteWord(kIramMcr, 0x0000);
    // The register takes the base without its low 8 bits: 0x100000 is written as 0x1000.
    if (uint32_t r = BCM_WriteWord(kIramBar, static_cast<uint16_t>(base >> 8)))
        interface_failed("placing the internal RAM at " + hex(base, 6), r);
    for (const kavlo_read::Segment &s : driver.segments)
        if (uint32_t r = BCM_WriteBlock(s.start, s.bytes.data(), uint32_t(s.bytes.size()), nullptr,
                                        nullptr, 0))
            interface_failed("writing the driver at " + hex(s.start, 6), r);
    const char *names[] = {"PC ", "A7 "};
    // A7 starts one past the last byte of the RAM, as the stack grows downwards: base 0x100000
    // gives 0x100800.
    const uint32_t values[] = {base, base + kIramSize};
    if (uint32_t r = BCM_WriteBlockGo(0, nullptr, 0, names, values, 2))
        interface_failed("starting the driver", r);
    take_result("start-up", BGND_WAIT_CMD_US);
}

Buffer driver_start() {
    command(kCmdStart, "start command", BGND_WAIT_CMD_US);
    Buffer b;
    uint32_t r = BCM_RdReg("D1 ", &b.length);
    // Read only if D1 could be read, so that r keeps the first failure.
    if (r == 0) r = BCM_RdReg("A0 ", &b.address);
    if (r != 0) interface_failed("reading the driver's buffer (D1, A0)", r);
    return b;
}

void driver_stop() {
    command(kCmdStop, "stop command", BGND_WAIT_CMD_US);
}

void driver_erase() {
    command(kCmdErase, "erase command", BGND_WAIT_ERASE_US);
}

void Programming::block(uint32_t dest, const uint8_t *data, uint32_t len) {
    // The driver may still be programming from the buffer, so it must have stopped before new data
    // goes in. The result belongs to the block before, hence dest_ and len_ and not the arguments.
    if (running_) take_result(block_words(dest_, len_), BGND_WAIT_CMD_US);
    if (uint32_t r = transfer_block(buffer_, dest, data, len))
        interface_failed("writing the block for " + hex(dest, 6) + " into the driver's buffer", r);
    // Set only once the GO is out; after a failed transfer there is no result to wait for.
    running_ = true;
    dest_ = dest;
    len_ = len;
}

void Programming::finish() {
    // The last block has no successor to collect its result. Without any block this does nothing.
    if (running_) take_result(block_words(dest_, len_), BGND_WAIT_CMD_US);
    running_ = false;
}

}  // namespace kavlo_write
