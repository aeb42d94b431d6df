/*
 * Wraps the debug interface's BGND, BCM and bdm calls in functions that start the target, read its
 * memory and put results into words. start_target comes first and also turns the watchdog off;
 * read_range then passes memory to the caller's sink piece by piece. Both hand back the
 * interface's response when they fail, and the describe functions turn it into a line for the
 * user. No state is kept here between calls, so the caller has to keep that order.
 */
#include "target.h"

#include "bgndcom.h"
#include "bgndio.h"
#include "bgndprg.h"

#include <cstdio>
#include <vector>

namespace kavlo_read {

namespace {

// The upper 16 bits of a response are its class: 0x00010001 >> 16 is 1, kClassTarget.
constexpr uint32_t kClassTarget = 1;
constexpr uint32_t kClassPort = 2;
constexpr uint32_t kClassLines = 3;
constexpr uint32_t kClassNoFreeze = 4;

constexpr uint32_t kNotReady = 0x00010000;
constexpr uint32_t kBusError = 0x00010001;
constexpr uint32_t kIllegal = 0x0001FFFF;

std::string words_of(uint32_t response) {
    char text[64];
    responsetext(response, text, sizeof text);
    if (text[0] == '\0') std::snprintf(text, sizeof text, "response $%08X", response);
    return text;
}

std::string hex_address(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", address);
    return text;
}

}  // namespace

std::string response_words(uint32_t response) {
    return words_of(response);
}

uint32_t start_target(int port, int speed, Watchdog *watchdog, bool sypcr_at_start) {
    uint32_t response = BGND_Start(static_cast<int16_t>(port), static_cast<int16_t>(speed));
    if (response == 0) {
        // Runs only once the target has started. A failure here shows in w.response alone: the
        // return value stays 0. When the start itself fails, *watchdog is left untouched.
        Watchdog w = disable_watchdog(sypcr_at_start);
        if (watchdog) *watchdog = w;
    }
    return response;
}

Watchdog disable_watchdog(bool read_before) {
    Watchdog w;
    if (read_before) w.response = BCM_ReadByte(kSypcr, &w.before);
    // A failed first read skips the write, so after means something only while response is 0.
    if (w.response == 0) w.response = BGND_WatchdogOff(&w.after);
    return w;
}

std::string describe_sypcr(uint8_t sypcr, uint8_t at_reset) {
    char text[64];
    if (!(sypcr & 0x80)) {
        std::snprintf(text, sizeof text, "0x%02X (watchdog off)", sypcr);
        return text;
    }
    // 2^(9 + 2 SWT) cycles of EXTAL, 512 times as many with SWP.
    double cycles = double(1u << (9 + 2 * ((sypcr >> 4) & 3))) * (sypcr & 0x40 ? 512 : 1);
    // The clock is chosen by at_reset, since sypcr may have been rewritten since the reset. With
    // 0x84 for both, SWT and SWP are 0: 512 cycles / 32768 Hz = 15.6 ms.
    double seconds = cycles / (at_reset & 0x40 ? 16'777'216.0 : 32'768.0);
    if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "0x%02X (watchdog on, %.1f us)", sypcr, seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(text, sizeof text, "0x%02X (watchdog on, %.1f ms)", sypcr, seconds * 1000);
    else
        std::snprintf(text, sizeof text, "0x%02X (watchdog on, %g s)", sypcr, seconds);
    return text;
}

std::optional<ReadFailure> read_range(uint32_t start, uint64_t end, const PieceSink &sink) {
    std::vector<uint8_t> piece(kPieceSize);
    // 64 bits wide, so that an end of 0x100000000 is reached without wrapping round to 0.
    uint64_t address = start;
    while (address < end) {
        // The next multiple of 4096 above address, cut at end: 0x0FFE to 0x2001 is read as 2, 4096
        // and 1 bytes.
        uint64_t piece_end = (address / kPieceSize + 1) * kPieceSize;
        if (piece_end > end) piece_end = end;
        uint32_t len = static_cast<uint32_t>(piece_end - address);
        uint32_t done = 0;
        uint32_t response = BCM_ReadBlock(static_cast<uint32_t>(address), len, piece.data(), &done);
        // Pieces before this one have already reached the sink; nothing of the failed piece does.
        // done moves the reported address on to the failing place within it.
        if (response != 0) return ReadFailure{response, static_cast<uint32_t>(address + done)};
        // The next piece overwrites this buffer, so the sink has to copy what it wants to keep.
        sink(static_cast<uint32_t>(address), piece.data(), len);
        address = piece_end;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> list_cables(std::string &error) {
    std::vector<std::string> lines;
    char why[256] = "";
    auto add = [](void *ctx, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    };
    // Only a negative result is an error; finding no cable gives an empty list.
    if (bdm_cables(add, &lines, why, sizeof why) < 0) {
        error = why;
        return std::nullopt;
    }
    return lines;
}

void catch_signals(bool (*report)(int sig), void (*cleanup)()) {
    BPRG_OnSignal(report, cleanup);
}

uint32_t line_status() {
    return BCM_LineStatus();
}

std::string describe_start_failure(uint32_t response, int port) {
    std::string cause = "(" + words_of(response) + ")";
    switch (response >> 16) {
        case kClassPort:
            // port counts from 1, the argument here from 0.
            return std::string("cannot use ") + bdm_port_description(uint16_t(port - 1)) + " " +
                   cause + "; check KAVLO_LPT" + std::to_string(port) + " and the line above";
        case kClassLines:
            return "the target is not ready " + cause + "; check the cable and the target's power";
        case kClassNoFreeze:
            return "the target does not stop in background mode " + cause +
                   "; check the cable and the target's power";
        case kClassTarget:
            return "the target does not answer its start-up " + cause +
                   "; check the cable and the target's power";
        default:
            return "the target does not start " + cause;
    }
}

std::string describe_read_failure(const ReadFailure &failure) {
    std::string at = hex_address(failure.address);
    std::string cause = "(" + words_of(failure.response) + ")";
    // These three share class 1, so the whole response is compared first and the class only
    // afterwards.
    switch (failure.response) {
        case kBusError:
            return "bus error at " + at + " " + cause +
                   ": no memory answers there; read only addresses the target has";
        case kNotReady:
            return "the target stays not ready reading " + at + " " + cause;
        case kIllegal:
            return "the target refused the read of " + at + " as an illegal command " + cause;
        default:
            break;
    }
    if ((failure.response >> 16) == kClassLines)
        return "the target was lost reading " + at + " " + cause +
               "; check the cable and the target's power";
    return "the read of " + at + " failed " + cause;
}

std::string describe_lines(uint32_t flags) {
    std::string text = flags & 0x04 ? "cable disconnected" : "cable connected";
    // Run state and reset are left out without power: 0x09 ends at "power off", while 0x01 gives
    // "cable connected, power on, running, reset released".
    if (flags & 0x08) return text + ", power off (run state and reset not sensed)";
    text += ", power on";
    text += flags & 0x01 ? ", running" : ", stopped (background mode)";
    text += flags & 0x02 ? ", reset asserted" : ", reset released";
    return text;
}

}  // namespace kavlo_read
