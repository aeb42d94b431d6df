// The board's tests' view of the target: words of its memory through the board's bus, and its
// registers through bgndcom.
#pragma once
#include "bgndcom.h"
#include "board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

inline void put(sim::Board &board, uint32_t adr, const std::vector<uint16_t> &words) {
    for (uint16_t w : words) {
        ASSERT_TRUE(board.write16(adr, w));
        adr += 2;
    }
}

inline uint16_t word(sim::Board &board, uint32_t adr) {
    uint16_t w = 0;
    EXPECT_TRUE(board.read16(adr, w));
    return w;
}

inline uint32_t longword(sim::Board &board, uint32_t adr) {
    return uint32_t(word(board, adr)) << 16 | word(board, adr + 2);
}

inline uint32_t reg(const char *name) {
    uint32_t v = 0;
    EXPECT_EQ(BCM_RdReg(name, &v), 0u) << name;
    return v;
}
