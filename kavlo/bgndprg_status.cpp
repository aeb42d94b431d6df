// Status reporting: interface responses turned into failure texts, and the busy indicator.
#include "bgndprg.h"

#include <cstdio>

// Position in the indicator's cycle - \ | / and the calls since it last moved.
static int16_t BusyState = 0;
static int16_t LastLoop = 0;

void responsetext(uint32_t BDMReturn, char *text, size_t size)
{
    uint16_t cls = static_cast<uint16_t>(BDMReturn >> 16);
    uint16_t low = static_cast<uint16_t>(BDMReturn & 0xFFFF);
    if (size == 0)
        return;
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
int16_t returncode(uint32_t BDMReturn)
{
    uint16_t cls = static_cast<uint16_t>(BDMReturn >> 16);
    char words[64];
    responsetext(BDMReturn, words, sizeof words);
    switch (cls) {
    case 0:
        return 0;
    case 1:
        printf("aborted.\n (%s)", words);
        return 1;
    case 2:
        printf("aborted.\n  (%s)", words);
        return 1;
    case 3:
    case 4:
        printf("aborted.\n  (%s).", words);
        return 1;
    default:
        return static_cast<int16_t>(cls);
    }
}

void PrintBusy()
{
    if (++LastLoop <= 10)
        return;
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
