// The USB cable's chip (sim/cable/ftdi_chip.h) against the simulated board: the waveform of
// the BDM frame recipe on the connector's lines, the trap of a plain mode-3 shift, the shift
// opcodes' edges, the FIFOs and status bytes, simulated time, control requests, bad opcodes,
// and the injected USB faults.
#include "board.h"
#include "board_probe.h"
#include "ftdi_chip.h"
#include "line_changes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIdle = 0x09, kDir = 0x1B;  // SK 1, DO 0, step 1, reset 0
constexpr uint8_t kResetPin = 0x10;

void append(Bytes &b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
}

// A 17-bit frame (control bit 16, word 15-0) as the cable's recipe sends it: 15 bytes out,
// 3 answer bytes back.
void frame(Bytes &b, uint32_t w17) {
    uint8_t top = (w17 >> 16) & 1, last = w17 & 1;
    uint16_t middle = uint16_t(w17 >> 1);  // bits 16..1
    append(b, {0x80, uint8_t(0x08 | top << 1), kDir, 0x31, 0x01, 0x00, uint8_t(middle >> 8),
               uint8_t(middle), 0x80, uint8_t(0x08 | last << 1), kDir, 0x81, 0x80,
               uint8_t(kIdle | last << 1), kDir});
}

// The 17-bit answer of a frame from its three answer bytes.
uint32_t answer_of(const uint8_t *a) {
    return uint32_t(a[0]) << 9 | uint32_t(a[1]) << 1 | ((a[2] >> 2) & 1);
}

// The answers with the two status bytes of every 512-byte packet taken out; checks them.
Bytes strip(const uint8_t *data, int n) {
    Bytes answers;
    for (int pos = 0; pos < n; pos += 512) {
        EXPECT_EQ(data[pos], sim::FtdiChip::kStatus0) << "packet at " << pos;
        EXPECT_EQ(data[pos + 1], sim::FtdiChip::kStatus1) << "packet at " << pos;
        int end = std::min(n, pos + 512);
        answers.insert(answers.end(), data + pos + 2, data + end);
    }
    return answers;
}

// A shift of data through the engine's loopback (0x84): SK low, 0x31 with the bytes, then 0x87;
// its answer is data itself.
Bytes loopback_shift(const Bytes &data) {
    Bytes b = {0x80,
               0x00,
               0x00,
               0x84,
               0x31,
               uint8_t((data.size() - 1) & 0xFF),
               uint8_t((data.size() - 1) >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(0x87);
    return b;
}

// A board with the chip in front of it, as a host drives it.
struct UsbBench {
    sim::Board board;
    sim::BoardProbe probe{board};
    sim::FtdiChip chip;

    explicit UsbBench(const std::string &faults = "", const sim::FtdiChipConfig &config = {})
        : board(faults), chip(board.connector(), config) {}

    int control_out(uint8_t request, uint16_t value, uint16_t index = 1) {
        return chip.control(0x40, request, value, index, nullptr, 0);
    }

    // MPSSE at `khz` (60 MHz base), loopback, three-phase and adaptive clocking off, the
    // pins idle.
    void open(uint32_t khz = 1000) {
        ASSERT_EQ(control_out(0x00, 0), 0);       // reset
        ASSERT_EQ(control_out(0x09, 1), 0);       // latency timer 1 ms
        ASSERT_EQ(control_out(0x0B, 0x0200), 0);  // MPSSE, every pin an input
        uint16_t divisor = uint16_t(30'000 / khz - 1);
        send({0x8A, 0x97, 0x8D, 0x85, 0x86, uint8_t(divisor), uint8_t(divisor >> 8), 0x80, kIdle,
              kDir});
    }

    // Writes the bytes, reading while the chip takes fewer, then reads until `answers` bytes
    // have come (with the packets' status bytes taken out). `chunk`: the size of each read.
    Bytes exchange(const Bytes &commands, size_t answers, size_t chunk = 4096) {
        Bytes got;
        std::vector<uint8_t> buffer(chunk);
        size_t sent = 0;
        for (int rounds = 0; sent < commands.size() || got.size() < answers; ++rounds) {
            if (rounds > 10000) {
                ADD_FAILURE() << "no progress: " << sent << " of " << commands.size()
                              << " bytes taken, " << got.size() << " of " << answers << " answers";
                break;
            }
            if (sent < commands.size()) {
                int n = chip.bulk_out(commands.data() + sent, commands.size() - sent);
                if (n < 0) {
                    ADD_FAILURE() << "bulk OUT failed";
                    break;
                }
                sent += size_t(n);
                if (sent == commands.size() && got.size() >= answers) break;
            }
            int n = chip.bulk_in(buffer.data(), buffer.size());
            if (n < 0) {
                ADD_FAILURE() << "bulk IN failed";
                break;
            }
            Bytes part = strip(buffer.data(), n);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got.size(), answers);
        return got;
    }
    void send(const Bytes &commands) { exchange(commands, 0); }

    // Reset with BKPT (DSCLK low), released with DSCLK still low, and the SIM's 512 clocks
    // after it: the target is in background mode, DSCLK still low (the next frame's first
    // byte keeps it).
    void stop() {
        send({0x80, kResetPin | 0x08, kDir, 0x80, kResetPin | 0x08, kDir, 0x80, 0x08, kDir});
        board.connector().advance(64'000);  // 64 us
        ASSERT_TRUE(board.in_background());
    }

    // Frames, one transfer each; their answers.
    std::vector<uint32_t> frames(const std::vector<uint32_t> &words) {
        std::vector<uint32_t> answers;
        for (uint32_t w : words) {
            Bytes b;
            frame(b, w);
            b.push_back(0x87);
            Bytes a = exchange(b, 3);
            if (a.size() == 3) answers.push_back(answer_of(a.data()));
        }
        return answers;
    }
};

// DSI at each rising edge of DSCLK in the trace, and checks that DSI did not change within
// `margin_ns` of any of them.
std::vector<int> latched_bits(const std::vector<sim::LineChange> &trace, bool dsi_at_start,
                              uint64_t margin_ns) {
    std::vector<int> bits;
    bool dsi = dsi_at_start;
    std::vector<sim::LineChange> dsi_changes = changes(trace, sim::Pin::Dsi);
    for (const sim::LineChange &c : trace) {
        if (c.line == sim::Pin::Dsi) dsi = c.high;
        if (c.line != sim::Pin::Dsclk || !c.high) continue;
        bits.push_back(dsi);
        for (const sim::LineChange &d : dsi_changes) {
            uint64_t distance =
                d.time_ns > c.time_ns ? d.time_ns - c.time_ns : c.time_ns - d.time_ns;
            EXPECT_GE(distance, margin_ns)
                << "DSI changes " << distance << " ns from the rising edge at " << c.time_ns;
        }
    }
    return bits;
}

std::vector<int> bits_of(uint32_t w17) {
    std::vector<int> bits;
    for (int i = 16; i >= 0; --i) bits.push_back((w17 >> i) & 1);
    return bits;
}

// ---- waveform ----

struct WaveformCase {
    uint16_t word;
    uint32_t next, after;  // the answers of the two frames that follow it
};

class Waveform : public testing::TestWithParam<WaveformCase> {};

TEST_P(Waveform, RecipeClocksSeventeenBitsAndTheTargetAnswersOnDso) {
    const WaveformCase &c = GetParam();
    for (uint32_t khz : {1000u, 2000u}) {
        SCOPED_TRACE(testing::Message() << khz << " kHz");
        UsbBench usb;
        usb.open(khz);
        usb.stop();
        const uint8_t first[] = {0x12, 0x34, 0x56, 0x78};  // what a DUMP.L from 0 finds
        std::copy(std::begin(first), std::end(first), usb.board.flash().begin());
        usb.probe.set_line_trace(true);

        Bytes b;
        frame(b, c.word);
        b.push_back(0x87);
        uint64_t start = usb.probe.now_ns();
        Bytes a = usb.exchange(b, 3);
        ASSERT_EQ(a.size(), 3u);
        // 1 + 16 + 1 + 1 + 1 us at 1 MHz, then one round trip.
        uint64_t wire_ns = 4000 + 16 * 1'000'000 / khz;
        EXPECT_EQ(usb.probe.now_ns() - start, wire_ns + 125'000);
        EXPECT_EQ(answer_of(a.data()), 0x0FFFFu);  // the NOP of the stop, complete
        EXPECT_EQ(a[2] & 0xE0, 0x60) << "FREEZE and power set, the plug on a target";

        const std::vector<sim::LineChange> &trace = usb.probe.line_trace();
        std::vector<int> latched = latched_bits(trace, false, 250'000 / khz);
        EXPECT_EQ(latched, bits_of(c.word)) << "exactly 17 rising edges, DSI right at each";
        std::vector<sim::LineChange> clock = changes(trace, sim::Pin::Dsclk);
        ASSERT_FALSE(clock.empty());
        EXPECT_TRUE(clock.back().high) << "DSCLK idles high after the frame";
        // Within the shift the rising edges come one period apart.
        ASSERT_EQ(clock.size(), 33u);  // DSCLK was low: 16 pulses, then the 17th rising edge
        for (size_t i = 0; i + 2 <= 30; i += 2)
            EXPECT_EQ(clock[i + 2].time_ns - clock[i].time_ns, 1'000'000 / khz);
        EXPECT_EQ(usb.probe.frames(), 1u);
        EXPECT_TRUE(changes(trace, sim::Pin::Reset).empty());
        EXPECT_TRUE(changes(trace, sim::Pin::Step).empty());

        // The next two frames: DSCLK stays high between them, and DSO brings the answers.
        usb.probe.clear_line_trace();
        bool dso = usb.board.connector().sense().dso;
        std::vector<uint32_t> answers = usb.frames({0x0000, 0x0000});
        EXPECT_EQ(answers, (std::vector<uint32_t>{c.next, c.after}));
        // DSO on the line, just before each rising edge, carries the same bits.
        std::vector<int> on_line, expected = bits_of(c.next), after = bits_of(c.after);
        expected.insert(expected.end(), after.begin(), after.end());
        for (const sim::LineChange &change : usb.probe.line_trace()) {
            if (change.line == sim::Pin::Dso) dso = change.high;
            if (change.line == sim::Pin::Dsclk && change.high) on_line.push_back(dso);
        }
        EXPECT_EQ(on_line, expected);
        clock = changes(usb.probe.line_trace(), sim::Pin::Dsclk);
        ASSERT_EQ(clock.size(), 68u);  // 17 falling and 17 rising edges each
        EXPECT_FALSE(clock[0].high);
        EXPECT_TRUE(clock[33].high);
        EXPECT_TRUE(clock[67].high);
        EXPECT_GE(clock[34].time_ns - clock[33].time_ns, 125'000u)
            << "between the frames DSCLK stays high";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Waveform,
    testing::Values(WaveformCase{0x0000, 0x0FFFF, 0x0FFFF},  // NOP: complete
                    WaveformCase{0xFFFF, 0x1FFFF, 0x10000},  // illegal, then not ready
                    WaveformCase{0x8001, 0x1FFFF, 0x10000},
                    WaveformCase{0x1D80, 0x01234, 0x05678}),  // DUMP.L: the long word from 0
    [](const testing::TestParamInfo<WaveformCase> &info) {
        char name[16];
        std::snprintf(name, sizeof name, "Word%04X", info.param.word);
        return std::string(name);
    });

TEST(Waveform, APlainModeThreeShiftFromSkHighLosesTheFirstBit) {
    UsbBench usb;
    usb.open();
    usb.stop();
    usb.frames({0x0000});  // SK high, the target between frames
    usb.probe.clear_log();
    usb.probe.set_line_trace(true);
    uint32_t w17 = 0x01D80;  // DUMP.L
    uint16_t middle = uint16_t(w17 >> 1);
    // 16 bits and one, out on -ve, in on +ve, from SK high.
    usb.send({0x31, 0x01, 0x00, uint8_t(middle >> 8), uint8_t(middle), 0x33, 0x00,
              uint8_t((w17 & 1) << 7), 0x87});

    // The first falling edge already moved DO on: the target latched bits 15..1, bit 1 again
    // (DO keeps the last bit of the shift) and bit 0.
    std::vector<int> sent = bits_of(w17), expected(sent.begin() + 1, sent.end() - 1);
    expected.push_back(sent[15]);
    expected.push_back(sent[16]);
    std::vector<int> latched = latched_bits(usb.probe.line_trace(), false, 0);
    EXPECT_EQ(latched, expected);
    EXPECT_NE(latched, sent);
    ASSERT_EQ(usb.probe.log().size(), 1u);
    EXPECT_EQ(usb.probe.log()[0].command, 0x3B00) << "the target got another word: illegal";
    EXPECT_EQ(usb.probe.log()[0].result, 0x1FFFFu);
}

// Data out on the rising edge (0x12) changes DSI at the very edge the target latches on: the
// target still takes the bit before the change (the chip's output follows its clock), but
// without any hold time, which a real target need not tolerate.
TEST(Waveform, DataOutOnTheRisingEdgeChangesDsiAtTheLatchingEdge) {
    UsbBench usb;
    usb.open();
    usb.stop();
    usb.frames({0x0000});
    usb.send({0x80, 0x08, kDir});  // SK low
    usb.probe.clear_log();
    usb.probe.set_line_trace(true);
    uint32_t w17 = 0x01D80;  // DUMP.L
    usb.send(
        {0x12, 7, uint8_t(w17 >> 9), 0x12, 7, uint8_t(w17 >> 1), 0x12, 0, uint8_t((w17 & 1) << 7)});
    ASSERT_EQ(usb.probe.log().size(), 1u);
    EXPECT_EQ(usb.probe.log()[0].command, 0x1D80) << "every bit latched before DO moved";
    const std::vector<sim::LineChange> &trace = usb.probe.line_trace();
    int at_edge = 0;
    for (const sim::LineChange &rise : changes(trace, sim::Pin::Dsclk))
        for (const sim::LineChange &d : changes(trace, sim::Pin::Dsi))
            if (rise.high && d.time_ns == rise.time_ns) at_edge++;
    EXPECT_GT(at_edge, 0) << "DSI moves with the rising edges";
}

// ---- the shift opcodes' edges, in loopback (the pins inputs: nothing reaches the target) ----

struct ShiftCase {
    const char *what;
    bool sk_high;  // SK's level before the shift
    Bytes command;
    Bytes answers;
};

void PrintTo(const ShiftCase &c, std::ostream *os) {
    *os << c.what;
}

class Shifts : public testing::TestWithParam<ShiftCase> {};

TEST_P(Shifts, ReadBackInLoopback) {
    const ShiftCase &c = GetParam();
    UsbBench usb;
    usb.open();
    usb.probe.set_line_trace(true);
    Bytes b = {0x80, uint8_t(c.sk_high ? 0x01 : 0x00), 0x00, 0x84};
    b.insert(b.end(), c.command.begin(), c.command.end());
    b.push_back(0x87);
    EXPECT_EQ(usb.exchange(b, c.answers.size()), c.answers);
    // Every pin an input: the connector's lines stayed as they were.
    EXPECT_TRUE(changes(usb.probe.line_trace(), sim::Pin::Dsclk).empty());
    EXPECT_TRUE(changes(usb.probe.line_trace(), sim::Pin::Dsi).empty());
    EXPECT_EQ(usb.probe.frames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, Shifts,
    testing::Values(
        // 0xA5 is bits 1 0 1 0 0 1 0 1 from bit 7.
        ShiftCase{"out -ve in +ve MSB, from SK low: as sent", false, {0x31, 0, 0, 0xA5}, {0xA5}},
        ShiftCase{"the same from SK high: bits 2..8, 8", true, {0x31, 0, 0, 0xA5}, {0x4B}},
        ShiftCase{"out +ve in -ve, from SK high: as sent", true, {0x34, 0, 0, 0xA5}, {0xA5}},
        ShiftCase{"the same from SK low: bits 2..8, 8", false, {0x34, 0, 0, 0xA5}, {0x4B}},
        ShiftCase{"LSB first from SK low: as sent", false, {0x39, 0, 0, 0xA5}, {0xA5}},
        ShiftCase{"LSB first from SK high: bits 1..7, 7 of 0xA5 from bit 0",
                  true,
                  {0x39, 0, 0, 0xA5},
                  {0xD2}},
        ShiftCase{"bytes: two, MSB first", false, {0x31, 1, 0, 0x12, 0x34}, {0x12, 0x34}},
        ShiftCase{"bit mode MSB first: the bits at bit 0", false, {0x33, 3, 0xA0}, {0x0A}},
        ShiftCase{"bit mode LSB first: the bits at bit 7", false, {0x3B, 3, 0x05}, {0x50}},
        ShiftCase{"bit mode, one bit", false, {0x33, 0, 0x80}, {0x01}},
        ShiftCase{"bit mode, eight bits", false, {0x33, 7, 0x5A}, {0x5A}},
        ShiftCase{"read only: DO keeps its level (0)", false, {0x20, 1, 0}, {0x00, 0x00}},
        ShiftCase{"read only after DO 1", false, {0x80, 0x02, 0x00, 0x24, 0, 0}, {0xFF}},
        ShiftCase{"write only answers nothing; 0x81 after it",
                  false,
                  {0x11, 0, 0, 0xFF, 0x81},
                  {0x4D}},  // DI: DO through loopback; SK, step, VDD: the lines
        ShiftCase{"clocks without data answer nothing", false, {0x8E, 5, 0x8F, 1, 0, 0x81}, {0x49}},
        ShiftCase{"read pins high byte: inputs read 1", false, {0x82, 0x01, 0x0F, 0x83}, {0xF1}}),
    [](const testing::TestParamInfo<ShiftCase> &info) {
        return "Case" + std::to_string(info.index);
    });

// ---- opcodes the engine does not take ----

struct BadCase {
    Bytes command;
    Bytes answers;
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << "opcode 0x" << std::hex << int(c.command[0]);
}

class BadOpcode : public testing::TestWithParam<BadCase> {};

TEST_P(BadOpcode, IsEchoedAfter0xFAAndTheEngineGoesOn) {
    UsbBench usb;
    usb.open();
    Bytes b = GetParam().command;
    b.push_back(0x87);
    EXPECT_EQ(usb.exchange(b, GetParam().answers.size()), GetParam().answers);
    // The engine is in step: a read of the pins answers one byte.
    EXPECT_EQ(usb.exchange({0x81, 0x87}, 1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, BadOpcode,
    testing::Values(BadCase{{0xAA}, {0xFA, 0xAA}},  // the usual synchronisation
                    BadCase{{0xAB}, {0xFA, 0xAB}}, BadCase{{0xAA, 0xAB}, {0xFA, 0xAA, 0xFA, 0xAB}},
                    // TMS shifts are not modelled: each byte is an opcode of its own (0x00
                    // has neither data in nor out, 0x01 neither).
                    BadCase{{0x4B, 0x00, 0x01}, {0xFA, 0x4B, 0xFA, 0x00, 0xFA, 0x01}},
                    BadCase{{0x94}, {0xFA, 0x94}}));  // clock until GPIOL1: not modelled

// ---- buffers ----

// An answer of 3000 bytes: the engine stalls on the full IN FIFO, the OUT FIFO fills, and the
// host's reads let it go on; read in packets of 512 bytes, or in transfers of several packets.
TEST(Buffers, AnAnswerLargerThanTheFifoCompletesWhenReadInPieces) {
    for (size_t chunk : {512u, 1024u, 4096u, 16384u}) {
        SCOPED_TRACE(testing::Message() << "reads of " << chunk);
        UsbBench usb;
        usb.open();
        Bytes data(3000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
        Bytes b = loopback_shift(data);

        // The first write stops short: 1 KiB of answers wait, 1 KiB of commands are queued.
        int taken = usb.chip.bulk_out(b.data(), b.size());
        EXPECT_GT(taken, 1024);
        EXPECT_LT(size_t(taken), b.size());
        Bytes rest(b.begin() + taken, b.end());
        Bytes got = usb.exchange(rest, data.size(), chunk);
        EXPECT_EQ(got, data);
    }
}

// A transfer of many packets: each begins with the status bytes, the answers between them.
TEST(Buffers, TransfersOfSeveralPacketsCarryStatusBytesEvery512) {
    UsbBench usb;
    usb.open();
    Bytes b = {0x80, 0x00, 0x00, 0x84};
    for (int i = 0; i < 1000; ++i) append(b, {0x33, 7, uint8_t(i)});  // one byte back each
    b.push_back(0x87);
    ASSERT_EQ(usb.chip.bulk_out(b.data(), b.size()), int(b.size()));
    std::vector<uint8_t> buffer(4096);
    int n = usb.chip.bulk_in(buffer.data(), buffer.size());
    ASSERT_EQ(n, 512 + 2 + 1000 - 510);  // one full packet, one short one
    EXPECT_EQ(buffer[512], sim::FtdiChip::kStatus0);
    EXPECT_EQ(buffer[513], sim::FtdiChip::kStatus1);
    Bytes got = strip(buffer.data(), n);
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[size_t(i)], uint8_t(i)) << i;
    EXPECT_EQ(usb.chip.counts().bytes_in, 1000u);
    // Nothing waits now: only the status bytes.
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 2);
}

// Many frames in one batch: 300 frames' answers (900 bytes) decode right across the packet
// boundary, and the batch costs its wire time and one round trip.
TEST(Buffers, ABatchOfFramesDecodesAcrossPackets) {
    UsbBench usb;
    usb.open();
    usb.stop();
    for (uint32_t i = 0; i < 300; ++i) usb.board.write8(sim::kRamBase + i, uint8_t(i * 5));
    Bytes b;
    frame(b, 0x1900);  // READ.B 0x100000: the pointer, then DUMP.B
    frame(b, 0x0010);
    frame(b, 0x0000);
    for (int i = 0; i < 300; ++i) frame(b, 0x1D00);
    b.push_back(0x87);
    uint64_t start = usb.probe.now_ns();
    Bytes a = usb.exchange(b, 3 * 303);
    ASSERT_EQ(a.size(), 3u * 303);
    EXPECT_EQ(usb.probe.now_ns() - start, 303 * 20'000 + 125'000u);
    // Answers: NOP's complete, READ's not ready twice, then the byte read, then each DUMP's.
    EXPECT_EQ(answer_of(&a[0]), 0x0FFFFu);
    EXPECT_EQ(answer_of(&a[3]), 0x10000u);
    EXPECT_EQ(answer_of(&a[6]), 0x10000u);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(answer_of(&a[size_t(9 + 3 * i)]), uint32_t(uint8_t(i * 5))) << "byte " << i;
    EXPECT_EQ(usb.chip.counts().round_trips, 1u) << "the batch's one round trip";
}

// Short reads: at most one packet per transfer, every second one only the status bytes; a
// large answer still completes.
TEST(Buffers, ShortReadsStillDeliverEverything) {
    sim::FtdiChipConfig config;
    config.short_reads = 1;
    UsbBench usb("", config);
    usb.open();
    Bytes data(2000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
    Bytes b = loopback_shift(data);
    EXPECT_EQ(usb.exchange(b, data.size()), data);
    EXPECT_GE(usb.chip.counts().in_transfers, 2 * data.size() / 510);
}

// ---- simulated time ----

TEST(ChipTime, LatencyTimerHoldsSmallAnswersUnlessSentAtOnce) {
    UsbBench usb;
    usb.open();  // latency timer 1 ms
    std::vector<uint8_t> buffer(512);
    uint64_t t = usb.probe.now_ns();
    ASSERT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 2);  // nothing waits
    EXPECT_EQ(usb.probe.now_ns() - t, 1'000'000u);

    Bytes b = {0x81};
    ASSERT_EQ(usb.chip.bulk_out(b.data(), b.size()), 1);
    t = usb.probe.now_ns();
    ASSERT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 3);
    EXPECT_EQ(usb.probe.now_ns() - t, 1'000'000u) << "held for the latency timer";

    b = {0x81, 0x87};
    ASSERT_EQ(usb.chip.bulk_out(b.data(), b.size()), 2);
    t = usb.probe.now_ns();
    ASSERT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 3);
    EXPECT_EQ(usb.probe.now_ns() - t, 125'000u) << "one round trip";
}

TEST(ChipTime, ClockRateFollowsDivisorAndBase) {
    struct Case {
        Bytes setup;
        uint64_t ns_per_bit;
    };
    const Case cases[] = {
        {{0x8A, 0x86, 29, 0}, 1000},        // 60 MHz / 60: 1 MHz
        {{0x8A, 0x86, 14, 0}, 500},         // 2 MHz
        {{0x8B, 0x86, 5, 0}, 1000},         // 12 MHz / 12: 1 MHz
        {{0x8A, 0x86, 0, 0}, 33},           // 30 MHz: 33.3 ns, no fraction lost over 300 bits
        {{0x8A, 0x86, 29, 0, 0x8C}, 1500},  // three-phase: 1.5 periods a bit
    };
    for (const Case &c : cases) {
        UsbBench usb;
        usb.open();
        Bytes b = c.setup;
        append(b, {0x80, 0x00, 0x00});  // pins inputs: 1 us
        append(b, {0x8F, 36, 0x00});    // 37 x 8 = 296 bits
        append(b, {0x8E, 3});           // 4 bits
        usb.send(b);
        uint64_t t = usb.probe.now_ns();
        usb.send({0x8F, 36, 0x00, 0x8E, 3});
        uint64_t elapsed = usb.probe.now_ns() - t;
        if (c.ns_per_bit == 33)
            EXPECT_EQ(elapsed, 10'000u);  // 300 bits at 30 MHz
        else
            EXPECT_EQ(elapsed, 300 * c.ns_per_bit);
    }
}

// ---- control requests ----

TEST(ChipControl, RequestsAsLibftdiSendsThem) {
    UsbBench usb;
    sim::FtdiChip &chip = usb.chip;
    uint8_t in[64];
    struct Case {
        uint8_t type, request;
        uint16_t value, index;
        int result;
        Bytes answer;
    };
    const Case cases[] = {
        {0x40, 0x00, 0, 1, 0, {}},            // reset
        {0x40, 0x00, 1, 1, 0, {}},            // purge the OUT FIFO (tcoflush)
        {0x40, 0x00, 2, 1, 0, {}},            // purge the IN FIFO (tciflush)
        {0x40, 0x00, 3, 1, -1, {}},           // no such reset
        {0x40, 0x03, 0x4138, 0x0001, 0, {}},  // baud rate, with divisor bits in wIndex
        {0x40, 0x03, 0x0000, 0x0201, 0, {}},
        {0x40, 0x02, 0, 1, 0, {}},       // flow control off
        {0x40, 0x04, 0x0008, 1, 0, {}},  // 8N1
        {0x40, 0x06, 0, 1, 0, {}},       // event char
        {0x40, 0x07, 0, 1, 0, {}},       // error char
        {0x40, 0x09, 2, 1, 0, {}},       // latency 2 ms
        {0xC0, 0x0A, 0, 1, 1, {2}},
        {0x40, 0x09, 0, 1, -1, {}},           // latency 0: stall
        {0xC0, 0x05, 0, 1, 2, {0x32, 0x60}},  // modem status
        {0x40, 0x0B, 0x0200, 1, 0, {}},       // MPSSE
        {0x40, 0x0B, 0x0100, 1, -1, {}},      // bitbang: not modelled
        {0x40, 0x0B, 0x0000, 1, 0, {}},       // back to UART mode
        {0xC0, 0x90, 0, 1, 2, {0xFF, 0xFF}},  // EEPROM word: blank
        {0x40, 0x00, 0, 2, -1, {}},           // interface B: there is none
        {0x80, 0x06, 0x0100, 0, 18, {18, 1, 0x00, 0x02}},
        {0x80, 0x06, 0x0300, 0, 4, {4, 3, 0x09, 0x04}},
        {0x80, 0x06, 0x0303, 0x0409, 18, {18, 3, 'K', 0, 'V', 0, '0', 0}},
        {0x80, 0x06, 0x0309, 0x0409, -1, {}},  // no such string
        {0x80, 0x08, 0, 0, 1, {1}},
        {0x00, 0x09, 1, 0, 0, {}},     // SET_CONFIGURATION 1
        {0x01, 0x0B, 0, 0, 0, {}},     // SET_INTERFACE 0
        {0x02, 0x01, 0, 0x81, 0, {}},  // CLEAR_FEATURE endpoint halt
        {0x20, 0x00, 0, 0, -1, {}},    // class request: stall
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << int(c.type) << " 0x"
                                        << int(c.request) << " value 0x" << c.value);
        bool is_in = c.type & 0x80;
        int n = chip.control(c.type, c.request, c.value, c.index, is_in ? in : nullptr,
                             is_in ? sizeof in : 0);
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(Bytes(in, in + c.answer.size()), c.answer);
        }
    }
}

TEST(ChipControl, DescriptorsDescribeAnFt232hWithTwoBulkEndpoints) {
    sim::Board board;
    sim::FtdiChipConfig config;
    config.serial = "FT8ABC12";
    config.product = "Single RS232-HS";
    sim::FtdiChip chip(board.connector(), config);
    Bytes d = chip.device_descriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[8] | d[9] << 8, 0x0403);
    EXPECT_EQ(d[10] | d[11] << 8, 0x6014);
    EXPECT_EQ(d[12] | d[13] << 8, 0x0900);
    Bytes c = chip.config_descriptor();
    ASSERT_EQ(c.size(), 32u);
    EXPECT_EQ(c[2] | c[3] << 8, 32);
    EXPECT_EQ(c[4], 1);      // one interface
    EXPECT_EQ(c[9 + 4], 2);  // two endpoints
    EXPECT_EQ(Bytes(c.begin() + 18, c.end()),
              (Bytes{7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0}));
    Bytes s = chip.string_descriptor(2);
    ASSERT_EQ(s.size(), 2 + 2 * config.product.size());
    EXPECT_EQ(s[2], 'S');
    EXPECT_EQ(chip.serial(), "FT8ABC12");
    uint8_t in[8];
    EXPECT_EQ(chip.control(0x80, 0x06, 0x0200, 0, in, 4), 4) << "cut to the length asked";
    EXPECT_EQ(in[2], 32);
}

// Purges: the IN FIFO's answers go, and a command half received is dropped with the OUT FIFO.
TEST(ChipControl, PurgesEmptyTheFifos) {
    UsbBench usb;
    usb.open();
    usb.chip.bulk_out(Bytes{0x81, 0x81}.data(), 2);
    ASSERT_EQ(usb.control_out(0x00, 2), 0);  // the IN FIFO
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 2);
    usb.chip.bulk_out(Bytes{0x80, 0x09}.data(), 2);  // its direction byte never comes
    ASSERT_EQ(usb.control_out(0x00, 1), 0);          // the OUT FIFO
    EXPECT_EQ(usb.exchange({0xAA, 0x87}, 2), (Bytes{0xFA, 0xAA}));
}

// Adaptive clocking waits for RTCK on ADBUS7, which the cable ties to the connector sense:
// nothing clocks until the engine is reset.
TEST(ChipControl, AdaptiveClockingHangsTheEngineUntilReset) {
    UsbBench usb;
    usb.open();
    usb.send({0x96, 0x8E, 0, 0x81, 0x87});
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), buffer.size()), 2) << "no answer";
    ASSERT_EQ(usb.control_out(0x0B, 0x0000), 0);
    ASSERT_EQ(usb.control_out(0x00, 0), 0);  // the commands still queued go
    ASSERT_EQ(usb.control_out(0x0B, 0x0200), 0);
    EXPECT_EQ(usb.exchange({0x81, 0x87}, 1).size(), 1u);
}

// ---- injected USB faults ----

TEST(ChipFaults, OneTransferFailsAndTheLinkResynchronises) {
    sim::FtdiChipConfig config;
    config.fail_after_transfers = 3;
    UsbBench usb("", config);
    ASSERT_EQ(usb.control_out(0x0B, 0x0200), 0);
    Bytes sync = {0xAA, 0x87};
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(usb.chip.bulk_out(sync.data(), 2), 2);     // 1
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), 512), 4);  // 2
    EXPECT_EQ(usb.chip.bulk_out(sync.data(), 2), -1);    // 3: lost
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), 512), 2);  // 4: nothing came
    EXPECT_FALSE(usb.chip.unplugged());
    EXPECT_EQ(usb.exchange(sync, 2), (Bytes{0xFA, 0xAA}));
    EXPECT_EQ(usb.chip.counts().out_transfers, 2u);
}

TEST(ChipFaults, UnpluggedFromTheNthTransferOnWithItsLinesIdle) {
    sim::FtdiChipConfig config;
    config.unplug_after_transfers = 4;
    UsbBench usb("", config);
    usb.open();  // transfer 1 (no answers: no read)
    usb.probe.set_line_trace(true);
    Bytes b = {0x80, uint8_t(kResetPin | 0x08), kDir, 0x87};          // reset, BKPT
    ASSERT_EQ(usb.chip.bulk_out(b.data(), b.size()), int(b.size()));  // 2
    EXPECT_TRUE(usb.board.in_reset());
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), 512), 2);    // 3
    EXPECT_EQ(usb.chip.bulk_out(b.data(), b.size()), -1);  // 4
    EXPECT_TRUE(usb.chip.unplugged());
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), 512), -1);
    EXPECT_EQ(usb.control_out(0x00, 0), -1);
    // The chip's pins float: reset released (the SIM's 512 clocks later), DSCLK back high.
    usb.board.connector().advance(64'000);  // 64 us
    EXPECT_FALSE(usb.board.in_reset());
    const sim::ConnectorInputs &lines = usb.board.connector().driven();
    EXPECT_TRUE(lines.dsclk);
    EXPECT_TRUE(lines.reset);
}

// In UART mode (before MPSSE is set, or after the bit mode is reset) bytes go nowhere.
TEST(ChipFaults, WithoutMpsseNothingReachesTheTarget) {
    UsbBench usb;
    usb.probe.set_line_trace(true);
    Bytes b = {0x80, 0x00, 0xFF, 0x81, 0x87};
    EXPECT_EQ(usb.chip.bulk_out(b.data(), b.size()), int(b.size()));
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(usb.chip.bulk_in(buffer.data(), 512), 2);
    EXPECT_TRUE(usb.probe.line_trace().empty());
}

}  // namespace
