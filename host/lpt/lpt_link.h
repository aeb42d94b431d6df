// The USB debug cables (KAVLO_LPTn=ftdi[:QUALIFIERS], lpt_ftdi.cpp): what the programs ask of
// them beside their cable (lpt_cable.h).
#pragma once
#include "lpt_cable.h"

#include <cstdint>

// Lists the USB debug cables that KAVLO_LPTn=ftdi would take, one call of line per cable:
// VID:PID, serial, product string, USB location, and whether it is free, in use or not
// permitted, with the qualifier that picks it. Returns how many, or -1 when USB cannot be
// enumerated (error receives why).
int lpt_link_cables(void (*line)(void *ctx, const char *text), void *ctx, char *error,
                    uint32_t error_size);

// The transfer counts of LPTn's cable (lpt_cable.h).
LptLinkCounts lpt_link_counts(uint16_t lpt);
