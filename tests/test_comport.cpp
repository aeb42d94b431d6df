// The serial port driver against the tests' PC (pc_test.h): register accesses in order, the port
// and baud tables, the equipment-word rule, the ring and its interrupt discipline.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "comport.h"
#include "pc.h"
#include "pc_test.h"

namespace {

using Log = std::vector<pc_io_event>;

// The three helpers build the events the test PC logs, so an expected log reads in the order of
// the accesses; kind, port and value are all compared.
pc_io_event out(uint16_t port, uint8_t value) {
    return {'o', port, value};
}
pc_io_event in(uint16_t port, uint8_t value) {
    return {'i', port, value};
}
// A vector change is logged with the vector number in the port field and 0 as value. Installing
// and restoring a handler look the same here, so the tests also ask pc_getvect which handler is in
// place.
pc_io_event vec(uint16_t vector) {
    return {'v', vector, 0};
}

// The BIOS equipment word holds the number of serial ports in bits 9 to 11: 0x0400 >> 9 is 2.
constexpr uint16_t TWO_PORTS = 0x0400;

// The driver keeps its state in globals behind the COM_ functions, so TearDown closes the port to
// keep one test's open port out of the next. After a test that closed it already this does
// nothing.
class ComPort : public ::testing::Test {
protected:
    void SetUp() override { pc_test_start(TWO_PORTS); }
    void TearDown() override { COM_Close(); }

    // Open and forget the accesses it made.
    void open(int16_t port = 2, uint16_t baud = 9600, uint8_t lcr = 0x03) {
        // A failed ASSERT leaves only this helper, not the test that called it; the log then still
        // holds the accesses of the failed open.
        ASSERT_NE(COM_Open(port, baud, lcr), 0);
        pc_test_log().clear();
    }
    // Two steps are needed: the bytes are first put on the line, then the pending interrupts run
    // and the driver's handler moves them into the ring. Tests that need a state in between call
    // the two functions themselves.
    void arrive(const std::string& bytes, int com = 2) {
        pc_test_receive(com, bytes);
        pc_test_interrupts();
    }
};

TEST_F(ComPort, OpenProgramsUartVectorAndMaskInOrder) {
    EXPECT_EQ(COM_Open(2, 9600, 0x1A), 3);  // two ports in the equipment word, plus one
    // The divisor 0x000C is 115200 / 9600. DLAB must be down again before 0x2F9 gets 0x01, which
    // would otherwise go to the divisor's high byte instead of the interrupt enable register. The
    // vector is set before the UART's interrupt is enabled and the line unmasked, so the first
    // interrupt finds the new handler. Unmasking clears bit 3 for IRQ 3: 0xB8 becomes 0xB0.
    Log
        expected =
            {
                in(0x2FB, 0x00),  out(0x2FB, 0x80), out(0x2F8, 0x0C), out(0x2F9, 0x00),
                out(0x2FB, 0x00), vec(0x0B),        out(0x2FB, 0x1A), out(0x2FC, 0x0B),
                in(0x2FB, 0x1A),  // the device is there: the line control reads back
                in(0x2F8, 0x00),  out(0x2F9, 0x01), in(0x21, 0xB8),   out(0x21, 0xB0),
            };
    EXPECT_EQ(pc_test_log(), expected);
    EXPECT_NE(pc_getvect(0x0B), pc_test_dummy_handler(0x0B));
}

TEST_F(ComPort, CloseRestoresModemControlMaskAndVector) {
    open(2);
    COM_Close();
    // DTR and RTS drop first while OUT2 (0x08) stays, then OUT2 goes too, which cuts the UART's
    // interrupt off from the PC. The line is masked (0xB0 | 0x08 = 0xB8) before the old vector
    // returns, so the driver's handler stays in place as long as an interrupt could come.
    Log expected = {out(0x2FC, 0x08), out(0x2FC, 0x00), in(0x21, 0xB0), out(0x21, 0xB8), vec(0x0B)};
    EXPECT_EQ(pc_test_log(), expected);
    EXPECT_EQ(pc_getvect(0x0B), pc_test_dummy_handler(0x0B));
    EXPECT_EQ(pc_inb(0x21) & 0x08, 0x08);
}

TEST_F(ComPort, CloseWithoutOpenTouchesNothing) {
    COM_Close();
    EXPECT_TRUE(pc_test_log().empty());
    // A refused open must leave nothing for the close to undo, just as if no open had been tried.
    EXPECT_EQ(COM_Open(9, 9600, 0x03), 0);
    COM_Close();
    EXPECT_TRUE(pc_test_log().empty());
}

// Ports 1 and 3 share IRQ 4 (vector 0x0C, mask bit 4), ports 2 and 4 share IRQ 3 (vector 0x0B,
// mask bit 3). From 0xB8 the open therefore leaves 0xA8 or 0xB0.
struct PortCase {
    int16_t port;
    uint16_t base;
    uint16_t vector;
    uint8_t mask_after_open;
    friend std::ostream& operator<<(std::ostream& o, const PortCase& c) {
        return o << "COM" << c.port;
    }
};

class PortTable : public ComPort, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTable, BaseVectorAndMaskBit) {
    const PortCase& c = GetParam();
    // Replaces the two-port PC of SetUp. 0x0800 >> 9 is 4, so the open returns 5 whichever port is
    // asked for.
    pc_test_start(0x0800);  // four ports
    ASSERT_EQ(COM_Open(c.port, 9600, 0x03), 5);
    EXPECT_NE(pc_getvect(c.vector), pc_test_dummy_handler(c.vector));
    EXPECT_EQ(pc_inb(0x21), c.mask_after_open);
    // The port's own receive buffer feeds the ring.
    pc_test_receive(c.port, "Z");
    pc_test_interrupts();
    EXPECT_EQ(COM_GetChar(), 'Z');
    COM_Close();
    EXPECT_EQ(pc_getvect(c.vector), pc_test_dummy_handler(c.vector));
    EXPECT_EQ(pc_inb(0x21), 0xB8);
    // Ports that share a vector differ only in their base address. The log was not cleared after
    // the open, so it must still hold the modem control write (0x0B to base + 4) that shows which
    // UART was programmed.
    bool wrote_base = false;
    for (const pc_io_event& e : pc_test_log())
        wrote_base = wrote_base || (e.kind == 'o' && e.port == c.base + 4 && e.value == 0x0B);
    EXPECT_TRUE(wrote_base);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTable,
                         ::testing::Values(PortCase{1, 0x3F8, 0x0C, 0xA8},
                                           PortCase{2, 0x2F8, 0x0B, 0xB0},
                                           PortCase{3, 0x3E8, 0x0C, 0xA8},
                                           PortCase{4, 0x2E8, 0x0B, 0xB0}));

struct BaudCase {
    uint16_t rate;
    uint8_t high;
    uint8_t low;
    friend std::ostream& operator<<(std::ostream& o, const BaudCase& c) { return o << c.rate; }
};

class BaudTable : public ComPort, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(BaudTable, DivisorLatch) {
    const BaudCase& c = GetParam();
    open(2, 9600, 0x03);
    COM_SetBaud(c.rate);
    // The line control is read first and put back afterwards, so a change of rate keeps the data
    // format: 0x03 becomes 0x83 for the latch, then 0x03 again.
    Log expected = {in(0x2FB, 0x03), out(0x2FB, 0x83), out(0x2F8, c.low), out(0x2F9, c.high),
                    out(0x2FB, 0x03)};
    EXPECT_EQ(pc_test_log(), expected);
}

// The divisors are 115200 / rate, to the nearest whole number where it does not divide: 110 gives
// 1047 (0x0417), 2000 gives 57.6 and so 58 (0x3A).
INSTANTIATE_TEST_SUITE_P(Rates, BaudTable,
                         ::testing::Values(BaudCase{50, 0x09, 0x00}, BaudCase{75, 0x06, 0x00},
                                           BaudCase{110, 0x04, 0x17}, BaudCase{150, 0x03, 0x00},
                                           BaudCase{300, 0x01, 0x80}, BaudCase{600, 0x00, 0xC0},
                                           BaudCase{1200, 0x00, 0x60}, BaudCase{1800, 0x00, 0x40},
                                           BaudCase{2000, 0x00, 0x3A}, BaudCase{2400, 0x00, 0x30},
                                           BaudCase{4800, 0x00, 0x18}, BaudCase{9600, 0x00, 0x0C},
                                           BaudCase{19200, 0x00, 0x06},
                                           BaudCase{38400, 0x00, 0x03}));

TEST_F(ComPort, UnknownRateLeavesUartUntouched) {
    open();
    // 57600 would have the exact divisor 2 but is not in the driver's table, and 0 has no divisor
    // at all. The rate must be looked up before the first register access, or the log would show
    // the line control read.
    for (uint16_t rate : {0, 1234, 57600, 65535}) COM_SetBaud(rate);
    EXPECT_TRUE(pc_test_log().empty());
}

struct EquipmentCase {
    uint16_t equipment;
    int16_t port;
    bool opens;
    friend std::ostream& operator<<(std::ostream& o, const EquipmentCase& c) {
        return o << "equipment " << c.equipment << " port " << c.port;
    }
};

class EquipmentRule : public ComPort, public ::testing::WithParamInterface<EquipmentCase> {};

// Only port 2 depends on the count: it needs at least one port reported. Port 1 opens even with a
// count of 0, and ports 3 and 4 open without being counted. Numbers outside 1 to 4 are refused,
// down to the smallest int16_t.
TEST_P(EquipmentRule, PortsOneAndTwoAgainstTheBiosCount) {
    const EquipmentCase& c = GetParam();
    pc_test_start(c.equipment);
    int16_t result = COM_Open(c.port, 9600, 0x03);
    if (c.opens) {
        // The result tells the port count plus one, so it stays nonzero with a count of 0: 0x0000
        // gives 1, 0x0E00 gives 8.
        EXPECT_EQ(result, ((c.equipment >> 9) & 7) + 1);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(pc_test_log().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Equipment, EquipmentRule,
    ::testing::Values(EquipmentCase{0x0000, 1, true}, EquipmentCase{0x0000, 2, false},
                      EquipmentCase{0x0000, 3, true}, EquipmentCase{0x0000, 4, true},
                      EquipmentCase{0x0200, 2, true}, EquipmentCase{0x0E00, 2, true},
                      EquipmentCase{0x0E00, 0, false}, EquipmentCase{0x0E00, 5, false},
                      EquipmentCase{0x0E00, -1, false}, EquipmentCase{0x0E00, -32768, false}));

TEST_F(ComPort, MissingDeviceFailsTheOpenAndUndoesIt) {
    // The open finds the device missing only when the line control does not read back, after the
    // vector has been replaced, so it has to put the vector back itself.
    pc_test_absent(2);
    EXPECT_EQ(COM_Open(2, 9600, 0x1A), 0);
    EXPECT_EQ(pc_getvect(0x0B), pc_test_dummy_handler(0x0B));
    EXPECT_EQ(pc_inb(0x21), 0xB8);
    pc_test_log().clear();
    COM_Close();  // still closed
    EXPECT_TRUE(pc_test_log().empty());
    EXPECT_NE(COM_Open(1, 9600, 0x1A), 0);  // another port is fine
}

TEST_F(ComPort, FullRingHoldsTheLineUntilRoomIsMade) {
    // A burst longer than the ring: nothing is overwritten and nothing is lost. The bytes the
    // ring cannot take wait behind the line until the main code has taken some.
    open();
    std::string burst;
    // The factor 7 is odd, so 256 bytes in a row take 256 different values, and i / 256 shifts
    // each block by one: byte 0 is 0, byte 256 is 1. A loss of a whole block would show as well.
    for (int i = 0; i < 2048 + 300; ++i) burst.push_back(char(i * 7 + i / 256));
    arrive(burst);
    EXPECT_EQ(COM_Count(), 2048);
    pc_test_interrupts();  // no further delivery while the ring is full
    EXPECT_EQ(COM_Count(), 2048);
    std::string got;
    // Counts the bytes taken, not the return values. If bytes were lost, the ASSERT on the count
    // ends a loop that would otherwise never finish.
    while (got.size() < burst.size()) {
        // (a byte 0xFD reads as -3, so the count tells whether one is waiting)
        ASSERT_GT(COM_Count(), 0) << "after " << got.size() << " bytes";
        got.push_back(char(COM_GetChar()));
        pc_test_interrupts();  // each byte taken makes room for one more
        ASSERT_LE(COM_Count(), 2048);
    }
    EXPECT_EQ(got, burst);
    EXPECT_EQ(COM_Count(), 0);
    EXPECT_EQ(COM_GetChar(), -3);
    // Both positions have wrapped and the receive interrupt is on again: new bytes come in order.
    arrive("abc");
    EXPECT_EQ(COM_GetChar(), 'a');
    EXPECT_EQ(COM_GetChar(), 'b');
    EXPECT_EQ(COM_GetChar(), 'c');
}

TEST_F(ComPort, ReopenAfterAFullRingReceivesAgain) {
    open();
    // One byte more than the ring holds: the close comes with the ring full and a byte still
    // waiting. The next open must receive again, and its count of 2 shows that no x comes along.
    arrive(std::string(2049, 'x'));
    COM_Close();
    open();
    arrive("ok");
    EXPECT_EQ(COM_Count(), 2);
    EXPECT_EQ(COM_GetChar(), 'o');
}

TEST_F(ComPort, WrapInTheMiddleKeepsOrder) {
    open();
    // Each chunk is taken out before the next arrives, so the ring never holds more than 700 bytes
    // while the positions move on by 3500. The third chunk covers bytes 1400 to 2099 and crosses
    // the end at 2048; its own letter shows up a slot left from an earlier round.
    for (int round = 0; round < 5; ++round) {
        std::string chunk(700, char('A' + round));
        arrive(chunk);
        for (char c : chunk) ASSERT_EQ(COM_GetChar(), c);
    }
    EXPECT_EQ(COM_Count(), 0);
}

TEST_F(ComPort, GetCharOnEmptyRingChangesNothing) {
    open();
    EXPECT_EQ(COM_GetChar(), -3);
    EXPECT_EQ(COM_Count(), 0);
    arrive("Q");
    EXPECT_EQ(COM_GetChar(), 'Q');  // read position did not move on the empty read
}

TEST_F(ComPort, HighBytesComeBackNegative) {
    open(2, 9600, 0x03);
    // The ring's bytes are returned as signed values, 0x80 as -128 and 0xFF as -1, so a negative
    // result alone does not mean an empty ring.
    arrive("\x80\xFF\x7F");
    EXPECT_EQ(COM_GetChar(), -128);
    EXPECT_EQ(COM_GetChar(), -1);
    EXPECT_EQ(COM_GetChar(), 127);
}

TEST_F(ComPort, SevenBitModePassesSevenBits) {
    // The low two bits of 0x1A select seven data bits, so bit 7 of what arrives is dropped: 0xBF
    // gives 0x3F, 0xE3 gives 0x63.
    open(2, 9600, 0x1A);
    arrive("\xBF\xE3");
    EXPECT_EQ(COM_GetChar(), 0x3F);
    EXPECT_EQ(COM_GetChar(), 0x63);
}

TEST_F(ComPort, DisabledInterruptsKeepTheHandlerOut) {
    open();
    // With the processor's interrupts off the bytes wait at the UART and are not lost; they reach
    // the ring once interrupts are on again.
    pc_disable();
    pc_test_receive(2, "xy");
    pc_test_interrupts();
    EXPECT_EQ(COM_Count(), 0);
    pc_enable();
    pc_test_interrupts();
    EXPECT_EQ(COM_Count(), 2);
}

TEST_F(ComPort, MaskedLineAfterCloseDeliversNothing) {
    open();
    COM_Close();
    pc_test_receive(2, "late");
    pc_test_interrupts();
    ASSERT_NE(COM_Open(2, 9600, 0x03), 0);
    EXPECT_EQ(COM_Count(), 0);  // each open starts with an empty ring
}

TEST_F(ComPort, FlushDiscardsWaitingBytes) {
    open();
    arrive("12345");
    COM_Flush();
    EXPECT_EQ(COM_Count(), 0);
    arrive("6");
    EXPECT_EQ(COM_GetChar(), '6');
}

TEST_F(ComPort, PutCharWaitsForTransmitterThenWrites) {
    open();
    COM_PutChar('A');
    // The line status is read before the data write; 0x60 says that the holding register and the
    // transmitter are both empty, so a single poll is enough here.
    Log expected = {in(0x2FD, 0x60), out(0x2F8, 'A')};
    EXPECT_EQ(pc_test_log(), expected);
    EXPECT_EQ(pc_test_sent(2), "A");
}

TEST_F(ComPort, HangupDropsDtrAndCarrierReadsModemStatus) {
    open();
    COM_Hangup();
    std::vector<uint8_t> mcr;
    for (const pc_io_event& e : pc_test_log())
        if (e.kind == 'o' && e.port == 0x2FC) mcr.push_back(e.value);
    // 0x0A lowers DTR alone and keeps RTS and OUT2, so the interrupt stays connected; 0x0B raises
    // DTR again. Only the modem control writes are compared.
    EXPECT_EQ(mcr, (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(COM_Carrier(), 1);  // the test line shows carrier while open
}

TEST_F(ComPort, WaitMsWaitsOnTheClock) {
    int32_t before = pc_clock_ms();
    wait_ms(50);
    EXPECT_GE(pc_clock_ms() - before, 50);
}

// The divisor latch (DLAB set) and the line control of the UART at `base`.
uint32_t divisor_and_lcr(uint16_t base) {
    // Saved to be written back: while DLAB is set, the first two registers are the divisor latch
    // instead of data and interrupt enable.
    uint8_t lcr = pc_inb(base + 3);
    pc_outb(base + 3, uint8_t(lcr | 0x80));
    uint32_t divisor = uint32_t(pc_inb(base + 1) << 8 | pc_inb(base));
    pc_outb(base + 3, lcr);
    // Packs both into one number for a single compare: divisor 12 with line control 0x1A gives
    // 0x0C1A.
    return divisor << 8 | lcr;
}

struct PresetCase {
    uint8_t params;
    uint32_t divisor_and_lcr;
    friend std::ostream& operator<<(std::ostream& o, const PresetCase& c) {
        return o << int(c.params);
    }
};

class BiosPreset : public ComPort, public ::testing::WithParamInterface<PresetCase> {};

// The top three bits of the parameter byte choose the rate, the low five are the line control:
// 0x7F is rate code 3, 600 baud with divisor 192, and 0x1F. The port number counts from 0, so 0 is
// COM1 and 4 is out of range.
TEST_P(BiosPreset, SetsTheDivisorAndLineControlOfCom1Only) {
    uint32_t com2 = divisor_and_lcr(0x2F8);
    pc_bios_serial_init(0, GetParam().params);
    EXPECT_EQ(divisor_and_lcr(0x3F8), GetParam().divisor_and_lcr);
    EXPECT_EQ(pc_inb(0x3FC), 0x00);  // modem control untouched: no device opened
    EXPECT_EQ(divisor_and_lcr(0x2F8), com2);
    pc_bios_serial_init(4, 0xE3);  // no fifth port
    EXPECT_EQ(divisor_and_lcr(0x2F8), com2);
}

INSTANTIATE_TEST_SUITE_P(Params, BiosPreset,
                         ::testing::Values(PresetCase{0xFA, 12u << 8 | 0x1A},
                                           PresetCase{0xE3, 12u << 8 | 0x03},
                                           PresetCase{0x03, 1047u << 8 | 0x03},
                                           PresetCase{0x7F, 192u << 8 | 0x1F}));

}  // namespace
