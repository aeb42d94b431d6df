// The board's line trace, one line at a time.
#pragma once
#include "board.h"

#include <vector>

// The changes of one line in a line trace, in their order.
inline std::vector<sim::LineChange> changes(const std::vector<sim::LineChange> &trace,
                                            sim::Pin line) {
    std::vector<sim::LineChange> out;
    for (const sim::LineChange &c : trace)
        if (c.line == line) out.push_back(c);
    return out;
}
