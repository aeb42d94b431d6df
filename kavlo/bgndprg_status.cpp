// Status reporting: interface responses turned into failure texts, and the busy indicator.
#include "bgndprg.h"

#include "bgndio.h"

#include <cstdarg>
#include <cstdio>

// Position in the indicator's cycle - \ | / and the calls since it last moved.
static int16_t BusyState = 0;
static int16_t LastLoop = 0;

static char cause[256];

const char *BPRG_Cause() {
    return cause;
}

void BPRG_ClearCause() {
    cause[0] = '\0';
}

void bprg_cause(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(cause, sizeof cause, format, args);
    va_end(args);
}

void bprg_say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(cause, sizeof cause, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", bdm_program_name(), cause);
}

void BPRG_OnSignal(bool (*report)(int sig), void (*cleanup)()) {
    bdm_on_signal_exit(report, cleanup);
}

// The target's answers with the status bit set (class 1).
static void note_target_answer(uint16_t low) {
    switch (low) {
        case 0x0000:
            // The only bounded wait of the command set: its completion poll of 1000 NOP frames.
            bprg_say(
                "the target stayed \"not ready\" through the completion poll of 1000 NOP "
                "frames");
            break;
        case 0x0001:
            bprg_cause("the target answered a bus error");
            break;
        case 0xFFFF:
            bprg_cause("the target answered \"illegal command\"");
            break;
        default:
            bprg_cause("the target answered $1%04X", low);
    }
}

void responsetext(uint32_t BDMReturn, char *text, size_t size) {
    uint16_t cls = static_cast<uint16_t>(BDMReturn >> 16);
    uint16_t low = static_cast<uint16_t>(BDMReturn & 0xFFFF);
    if (size == 0) return;
    text[0] = '\0';
    switch (cls) {
        case 1:
            snprintf(text, size, "BCM: Fault generated from MCU");
            break;
        case 2:
            snprintf(text, size, "BCM: Fault port LPT%d.", low + 1);
            break;
        case 3:
            if (low & 0x0004)
                snprintf(text, size, "BCM-Status: $%04X Cable disconnected", low);
            else if (low & 0x0008)
                snprintf(text, size, "BCM-Status: $%04X Power failed", low);
            else
                snprintf(text, size, "BCM-Status: $%04X Reset/Freeze failed", low);
            break;
        case 4:
            snprintf(text, size, "BCM: Fault response");
            break;
        default:
            break;
    }
}

// The texts complete the stage line: "aborted." and the words in parentheses, indented by one
// blank for class 1 and by two with a closing full stop (inside for the port) for the others.
int16_t returncode(uint32_t BDMReturn) {
    uint16_t cls = static_cast<uint16_t>(BDMReturn >> 16);
    uint16_t low = static_cast<uint16_t>(BDMReturn & 0xFFFF);
    char words[64];
    responsetext(BDMReturn, words, sizeof words);
    switch (cls) {
        case 0:
            return 0;
        case 1:
            printf("aborted.\n (%s)", words);
            note_target_answer(low);
            return 1;
        case 2:
            printf("aborted.\n  (%s)", words);
            bprg_cause("port LPT%d cannot be used", low + 1);  // a parallel port or a USB cable
            return 1;
        case 3:
            printf("aborted.\n  (%s).", words);
            if (low & 0x0004)
                bprg_cause("line status $%04X: the cable is disconnected", low);
            else if (low & 0x0008)
                bprg_cause("line status $%04X: the target has no power", low);
            else
                bprg_cause("line status $%04X: %s", low,
                           (low & 0x0002) ? "the reset line is asserted"
                                          : "the target is not in background mode");
            return 1;
        case 4:
            printf("aborted.\n  (%s).", words);
            bprg_say(
                "the target did not signal FREEZE within 65535 polls after the breakpoint "
                "request");
            return 1;
        default:
            return static_cast<int16_t>(cls);
    }
}

void PrintBusy() {
    if (++LastLoop <= 10) return;
    LastLoop = 0;
    int16_t state = BusyState++;
    switch (state) {
        case 0:
            printf("-\b");
            break;
        case 1:
            printf("\\\b");
            break;
        case 2:
            printf("|\b");
            break;
        case 3:
            printf("/\b");
            BusyState = 0;
            break;
        default:
            BusyState = 0;
            break;
    }
}
