// Status reporting: interface responses turned into failure texts, and the busy indicator.
#include "bgndprg.h"

#include <cstdio>

// Position in the indicator's cycle - \ | / and the calls since it last moved.
static int16_t BusyState = 0;
static int16_t LastLoop = 0;

int16_t returncode(uint32_t BDMReturn)
{
    uint16_t cls = static_cast<uint16_t>(BDMReturn >> 16);
    uint16_t low = static_cast<uint16_t>(BDMReturn & 0xFFFF);
    switch (cls) {
    case 0:
        return 0;
    case 1:
        printf("aborted.\n (BCM: Fault generated from MCU)");
        return 1;
    case 2:
        printf("aborted.\n  (BCM: Fault port LPT%d.)", low + 1);
        return 1;
    case 3:
        if (low & 0x0004)
            printf("aborted.\n  (BCM-Status: $%04X Cable disconnected).", low);
        else if (low & 0x0008)
            printf("aborted.\n  (BCM-Status: $%04X Power failed).", low);
        else
            printf("aborted.\n  (BCM-Status: $%04X Reset/Freeze failed).", low);
        return 1;
    case 4:
        printf("aborted.\n  (BCM: Fault response).");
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
