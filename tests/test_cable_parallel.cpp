// The parallel cable's register map (sim/cable/parallel_cable.h) in front of the board's
// connector lines: which control bit drives which line, the BKPT the cable adds during reset,
// and the status bits the lines give.
#include "lpt_sim.h"
#include "board_probe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ControlCase {
    const char *faults;
    uint8_t control;
    sim::ConnectorInputs lines;  // dsclk, dsi, step, reset
};

class ParallelCableControl : public testing::TestWithParam<ControlCase> {};

TEST_P(ParallelCableControl, DrivesTheLines) {
    const ControlCase &c = GetParam();
    host::SimTarget target(c.faults);
    sim::Board &board = target.board;
    target.cable.write_control(c.control);
    EXPECT_EQ(board.connector().driven(), c.lines);
    EXPECT_EQ(target.cable.control(), c.control);
    EXPECT_EQ(target.cable.read_control() & 0x02, c.control & 0x02)
        << "reset read back from the line";
}

INSTANTIATE_TEST_SUITE_P(
    Bits, ParallelCableControl,
    testing::Values(ControlCase{"", 0x08, {true, false, true, true}},        // idle
                    ControlCase{"", 0x09, {false, false, true, true}},       // BKPT/DSCLK low
                    ControlCase{"", 0x0C, {true, true, true, true}},         // DSI
                    ControlCase{"", 0x00, {true, false, false, true}},       // step active
                    ControlCase{"", 0x0A, {false, false, true, false}},      // reset, with BKPT
                    ControlCase{"nobdm", 0x0A, {true, false, true, false}},  // without
                    ControlCase{"nobdm", 0x0B, {false, false, true, false}}));

TEST(ParallelCableStatus, BitsFromTheLines) {
    struct Case {
        const char *faults;
        uint8_t status;
    };
    // A new board runs: no FREEZE, DSO low (read inverted: 0x20).
    const Case cases[] = {
        {"", 0x07 | 0x80 | 0x40 | 0x20}, {"nopower", 0x07 | 0x80 | 0x20}, {"nocable", 0x07 | 0x20}};
    for (const Case &c : cases) {
        host::SimTarget target(c.faults);
        EXPECT_EQ(target.cable.read_status(), c.status) << c.faults;
    }
    // The target holds its reset: the line reads asserted while the cable releases it.
    host::SimTarget held_target("reset");
    sim::Board &held = held_target.board;
    EXPECT_EQ(held_target.cable.read_control(), 0x0A);
    EXPECT_FALSE(held.connector().sense().reset);
}

// Each register access costs 1 us of the board's time, each delay unit 0.25 us; a line changes
// at the end of its control write.
TEST(ParallelCableStatus, AccessesChargeTheBoardsClock) {
    host::SimTarget target;
    sim::BoardProbe &probe = target.probe;
    probe.set_line_trace(true);
    target.cable.read_status();
    target.cable.wait(4);
    target.cable.write_control(0x09);
    EXPECT_EQ(probe.now_ns(), 3000u);
    ASSERT_FALSE(probe.line_trace().empty());
    EXPECT_EQ(probe.line_trace()[0], (sim::LineChange{3000, sim::Pin::Dsclk, false}));
}

}  // namespace
