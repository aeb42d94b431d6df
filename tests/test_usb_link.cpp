// kavlo's modules on the USB cable (ftdi:sim: the MPSSE model in front of the simulated
// board) beside the parallel port (sim), in this process: the same image, the same board
// command log frame for frame, a bounded number of round trips; and faults in the middle of a
// batch, which give the parallel port's result or the USB failure, with no command run that
// the host did not send in its place.
#include "bgndcom.h"
#include "bgndio.h"
#include "bgndprg.h"
#include "board.h"
#include "board_probe.h"
#include "lpt.h"
#include "lpt_link.h"
#include "lpt_sim.h"
#include "target.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// The engine's busy indicator goes to standard output; the test's report should not.
class Quiet {
public:
    Quiet() : saved_(dup(1)) {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// A new board on LPT1 through port ("sim" or "ftdi:sim"), its flash holding a pattern, the
// target started as kavlo-read starts it.
host::SimTarget &started(const char *port, const char *faults = "") {
    lpt_release_all();
    setenv("KAVLO_LPT1", port, 1);
    setenv("KAVLO_SIM_FAULT", faults, 1);
    unsetenv("KAVLO_SIM_FLASH");
    setenv("KAVLO_SIM_ERASE_MS", "20", 1);
    lpt_base(1);
    host::SimTarget *target = lpt_sim_target();
    sim::Board *board = &target->board;
    for (uint32_t i = 0; i < sim::kFlashSize; i++) board->flash()[i] = uint8_t(i * 7 + (i >> 10));
    EXPECT_EQ(kavlo_read::start_target(1, 0), 0u) << port;
    target->reset_counts();
    target->probe.clear_log();
    return *target;
}

struct Event {
    uint16_t command;
    uint32_t address, value, result;
    bool operator==(const Event &) const = default;
};

std::vector<Event> events(const sim::BoardProbe &probe) {
    std::vector<Event> out;
    for (const sim::BdmEvent &e : probe.log())
        out.push_back({e.command, e.address, e.value, e.result});
    return out;
}

struct Programmed {
    int16_t rc = -1;
    std::vector<Event> log;
    uint64_t frames = 0;
    std::vector<uint8_t> image, backup;
    LptLinkCounts link{};                          // the whole run
    uint64_t backup_frames = 0, backup_trips = 0;  // the backup alone
};

// kavlo's run (driver, erase, program with verify) of the 512 KiB application, then
// kavlo-read's backup of the flash.
Programmed program_and_back_up(const char *port) {
    Programmed p;
    host::SimTarget &target = started(port);
    sim::Board &board = target.board;
    {
        Quiet quiet;
        p.rc = BPRG_Init(1, 0);
        if (p.rc == 0) p.rc = BPRG_Driver(KAVLO_EXAMPLES "/flashdrv.s19");
        if (p.rc == 0) p.rc = BPRG_Erase();
        if (p.rc == 0) p.rc = BPRG_Application(KAVLO_APP512K, 1);
    }
    uint64_t frames = target.counts().frames, trips = lpt_link_counts(1).round_trips;
    auto failure = kavlo_read::read_range(
        0, sim::kFlashSize,
        [&](uint32_t, const uint8_t *d, uint32_t n) { p.backup.insert(p.backup.end(), d, d + n); });
    EXPECT_FALSE(failure.has_value()) << port;
    p.backup_frames = target.counts().frames - frames;
    p.backup_trips = lpt_link_counts(1).round_trips - trips;
    p.log = events(target.probe);
    p.frames = target.counts().frames;
    p.image.assign(board.flash().begin(), board.flash().end());
    p.link = lpt_link_counts(1);
    lpt_release_all();
    return p;
}

}  // namespace

TEST(UsbDifferential, ProgramVerifyAndBackUp512KiB) {
    Programmed lpt = program_and_back_up("sim");
    Programmed usb = program_and_back_up("ftdi:sim");
    ASSERT_EQ(lpt.rc, 0);
    ASSERT_EQ(usb.rc, 0);
    EXPECT_EQ(usb.image, lpt.image);
    EXPECT_EQ(usb.backup, lpt.image);
    EXPECT_EQ(usb.frames, lpt.frames);
    ASSERT_EQ(usb.log.size(), lpt.log.size());
    for (size_t i = 0; i < lpt.log.size(); i++)
        ASSERT_EQ(usb.log[i], lpt.log[i]) << "command " << i;
    // The backup in batches of up to 320 frames (and its first operand checked alone): at
    // least 200 frames a round trip. The whole run adds the polls for FREEZE while the driver
    // works, a round trip each, and the single frames (GO).
    EXPECT_GT(usb.backup_trips, 0u);
    EXPECT_GE(usb.backup_frames, 200 * usb.backup_trips) << usb.backup_trips << " round trips";
    EXPECT_LT(usb.link.round_trips, usb.frames / 20) << usb.frames << " frames";
}

TEST(UsbDifferential, BlockReadsOfEveryAlignment) {
    struct Case {
        uint32_t adr, len;
    };
    const Case cases[] = {{0, 4096}, {1, 7}, {3, 1030}, {0x7FFF0, 16}, {0x12345, 3000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.adr);
        std::vector<uint8_t> got[2];
        uint64_t frames[2];
        std::vector<Event> log[2];
        int i = 0;
        for (const char *port : {"sim", "ftdi:sim"}) {
            host::SimTarget &target = started(port);
            got[i].assign(c.len, 0);
            uint32_t done = 0;
            EXPECT_EQ(BCM_ReadBlock(c.adr, c.len, got[i].data(), &done), 0u) << port;
            EXPECT_EQ(done, c.len);
            frames[i] = target.counts().frames;
            log[i] = events(target.probe);
            i++;
        }
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(frames[1], frames[0]);
        EXPECT_EQ(log[1], log[0]);
    }
}

// Faults that strike in the middle of a batch: the read of a block and the write of a block
// into the external RAM. The USB cable gives the parallel port's response, count and bytes,
// or (an unplugged cable) the lost port's class 2; the target runs no command the host did
// not send as one (only READ.L/DUMP.L/READ.B for the reads, WRITE.B/FILL.B in the block for
// the writes, besides byte values refused as illegal), and nothing hangs.
TEST(UsbFaults, MidBatch) {
    struct Case {
        const char *faults;
        uint32_t adr, len;
        bool usb_lost;  // the cable is gone: class 2 on USB
    };
    const Case cases[] = {
        {"notready=3", 0x100, 600, false},  // every memory access not ready three times
        {"", 0x7FF00, 0x200, false},        // runs past the flash: bus error at 0x80000
        {"shortread", 0x0, 0x3000, false},  // bulk reads bring a packet at most
        // The start-up takes some 46 bulk transfers (with the watchdog off); the read of 12 KiB
        // about 50 more.
        {"usbfail=47", 0x0, 0x3000, false},      // a USB error in the first batch of DUMPs
        {"usbfail=73", 0x40001, 0x3000, false},  // ... in a later one
        {"usbfail=20", 0x0, 0x1000, false},      // ... during the start-up
        {"unplug=60", 0x0, 0x3000, true},        // unplugged in the middle
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " at " + std::to_string(c.adr));
        uint32_t response[2], done[2];
        std::vector<uint8_t> got[2];
        int i = 0;
        for (const char *port : {"sim", "ftdi:sim"}) {
            sim::BoardProbe &probe = started(port, c.faults).probe;
            got[i].assign(c.len, 0);
            done[i] = 0;
            response[i] = BCM_ReadBlock(c.adr, c.len, got[i].data(), &done[i]);
            for (const sim::BdmEvent &e : probe.log())
                EXPECT_TRUE(e.command == 0x1980 || e.command == 0x1D80 || e.command == 0x1900)
                    << port << ": command 0x" << std::hex << e.command;
            i++;
        }
        if (c.usb_lost) {
            EXPECT_EQ(response[1] >> 16, 2u) << std::hex << response[1];
            continue;
        }
        EXPECT_EQ(response[1], response[0]);
        EXPECT_EQ(done[1], done[0]);
        EXPECT_EQ(got[1], got[0]);
    }
}

TEST(UsbFaults, ChainedBlockWriteMidBatch) {
    const char *faults[] = {"notready=2", "usbfail=47", "usbfail=52", "usbfail=300", "shortread"};
    std::vector<uint8_t> data(1504);  // a byte, long words, a word and a byte
    for (size_t k = 0; k < data.size(); k++) data[k] = uint8_t(k * 37 + 11);
    const char *names[] = {"D1 ", "A1 "};
    const uint32_t values[] = {0x11112222, 0x00100003};
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        for (const char *port : {"sim", "ftdi:sim"}) {
            host::SimTarget &target = started(port, f);
            sim::Board *b = &target.board;
            EXPECT_EQ(BCM_WriteBlock(sim::kRamBase + 3, data.data(), uint32_t(data.size()), names,
                                     values, 2),
                      0u)
                << port;
            for (size_t k = 0; k < data.size(); k++) {
                uint8_t v = 0;
                b->read8(sim::kRamBase + 3 + uint32_t(k), v);
                ASSERT_EQ(v, data[k]) << port << " byte " << k;
            }
            uint32_t d1 = 0, a1 = 0;
            EXPECT_EQ(BCM_RdReg("D1 ", &d1), 0u);
            EXPECT_EQ(BCM_RdReg("A1 ", &a1), 0u);
            EXPECT_EQ(d1, values[0]);
            EXPECT_EQ(a1, values[1]);
            // Only the block's writes and the registers' run: a slow target is found at the
            // first chained command, before a data word could reach it as a command.
            for (const sim::BdmEvent &e : target.probe.log()) {
                if (e.command == 0x2081 || e.command == 0x2089 || e.command == 0x2181 ||
                    e.command == 0x2189)
                    continue;
                EXPECT_TRUE(e.command == 0x1800 || e.command == 0x1880 || e.command == 0x1C80 ||
                            e.command == 0x1C40 || e.command == 0x1C00)
                    << port << ": command 0x" << std::hex << e.command;
                EXPECT_GE(e.address, sim::kRamBase + 3);
                EXPECT_LT(e.address, sim::kRamBase + 3 + data.size());
            }
        }
    }
}

TEST(UsbFaults, BlockWriteMidBatch) {
    const char *faults[] = {"notready=2", "usbfail=47", "usbfail=52", "shortread"};
    std::vector<uint8_t> data(1500);
    for (size_t k = 0; k < data.size(); k++) data[k] = uint8_t(k * 31 + 5);
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        for (const char *port : {"sim", "ftdi:sim"}) {
            host::SimTarget &target = started(port, f);
            sim::Board *b = &target.board;
            EXPECT_EQ(BCM_WriteBytes(sim::kRamBase + 3, data.data(), uint32_t(data.size())), 0u)
                << port;
            for (size_t k = 0; k < data.size(); k++) {
                uint8_t v = 0;
                b->read8(sim::kRamBase + 3 + uint32_t(k), v);
                ASSERT_EQ(v, data[k]) << port << " byte " << k;
            }
            // A FILL.B's data word sent ahead while the target was still not ready may be
            // taken as a command word: 0x0001-0x00FF are no commands, answered "illegal"
            // and ignored. Nothing else runs.
            for (const sim::BdmEvent &e : target.probe.log()) {
                if (e.command < 0x0100 && e.result == 0x1FFFF) {
                    EXPECT_EQ(std::string(port), "ftdi:sim");
                    continue;
                }
                EXPECT_TRUE(e.command == 0x1800 || e.command == 0x1C00)
                    << port << ": command 0x" << std::hex << e.command;
                EXPECT_GE(e.address, sim::kRamBase + 3);
                EXPECT_LT(e.address, sim::kRamBase + 3 + data.size());
            }
        }
    }
}

// A USB error during the wait for a running target: the cable waits again for the rest of the
// time, and the read behind the wait goes out only once the target has stopped. (Clocked at a
// running target, its first frame would be a breakpoint request that stops the code half done:
// kavlo-write's driver would end its block early.) The code counts D0 down to 0 and stops; the
// USB error strikes the wait's transfer and the two after it in turn (its number found on a run
// without it).
TEST(UsbFaults, ErrorInTheWaitForARunningTarget) {
    const uint8_t code[] = {0x53, 0x80, 0x66, 0xFC, 0x4A, 0xFA};  // subq.l #1,d0; bne.s *-2; bgnd
    const uint32_t count = 20000;                                 // some 20 ms of the core's time
    auto run = [&](const char *faults, uint64_t *wait_transfer) {
        started("ftdi:sim", faults);
        EXPECT_EQ(BCM_WriteBytes(sim::kRamBase, code, sizeof code), 0u);
        EXPECT_EQ(BCM_WrReg("D0 ", count), 0u);
        EXPECT_EQ(BCM_WrReg("PC ", sim::kRamBase), 0u);
        EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
        if (wait_transfer) *wait_transfer = lpt_link_counts(1).transfers + 1;
        uint32_t d0 = 0xDEADBEEF, polls = 0;
        int16_t stopped = -1;
        uint32_t r = BCM_RdRegWhenStopped("D0 ", &d0, 1'000'000, nullptr, &polls, &stopped);
        return std::tuple{r, stopped, d0};
    };
    uint64_t wait = 0;
    ASSERT_EQ(run("", &wait), std::tuple(0u, int16_t(0), 0u));
    for (uint64_t n = wait; n <= wait + 2; n++) {
        std::string faults = "usbfail=" + std::to_string(n);
        SCOPED_TRACE(faults);
        auto [r, stopped, d0] = run(faults.c_str(), nullptr);
        EXPECT_EQ(stopped, 0);
        // The read itself may meet the error: then it fails, but the code had run to its end.
        if (r == 0) {
            EXPECT_EQ(d0, 0u);
        }
        uint32_t after = 0xDEADBEEF;
        EXPECT_EQ(BCM_RdReg("D0 ", &after), 0u);
        EXPECT_EQ(after, 0u) << "the code was stopped before its end";
    }
    lpt_release_all();
}

// Where a batch that stops leaves the target, on each cable. A READ.W whose completion poll
// is still "not ready": the parallel port has sent nothing after the poll (the target goes on
// from there); the USB cable sent the closing frame too and has brought the target back to a
// command boundary, where the next NOP answers command complete. A target without power: the
// first frame's line check fails, nothing is clocked on the parallel port, and the USB cable,
// which clocked the batch's frames together, sends no frame more.
TEST(UsbBatch, SaysWhereTheTargetIsWhenItStops) {
    struct Case {
        const char *port, *faults;
        bool unpowered;  // NOP, NOP to a target without power; else the READ.W
        uint32_t good, answer;
        uint8_t where;
        uint64_t frames;  // the parallel port: frames the target received
    };
    const Case cases[] = {
        {"sim", "notready=2", false, 3, 0x00010000, BDM_AT_ANSWER, 4},
        {"ftdi:sim", "notready=2", false, 3, 0x00010000, BDM_RESYNCED, 0},
        {"sim", "nopower", true, 0, 0x00030008, BDM_AT_ANSWER, 0},
        {"ftdi:sim", "nopower", true, 0, 0x00030008, BDM_LINE_FAULT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + (c.unpowered ? " unpowered" : " READ.W"));
        host::SimTarget *t = nullptr;
        std::vector<BDM_FRAME> frames;
        if (c.unpowered) {
            lpt_release_all();
            setenv("KAVLO_LPT1", c.port, 1);
            setenv("KAVLO_SIM_FAULT", c.faults, 1);
            ASSERT_EQ(bdm_init(0, 0), 0u);
            t = lpt_sim_target();
            frames = {{0x0000, BDM_EXPECT_ANY, 0, 0, 0}, {0x0000, BDM_EXPECT_ANY, 0, 0, 0}};
        } else {
            t = &started(c.port, c.faults);
            t->board.write16(sim::kRamBase, 0x1234);
            frames = {{0x1940, BDM_EXPECT_ANY, 0, 0, 0},
                      {0x0010, BDM_EXPECT_NOT_READY, 0, 0, 0},
                      {0x0000, BDM_EXPECT_ANY, 0, 0, 0},
                      {0x0000, BDM_EXPECT_DATA, 0, 0, 0},
                      {0x0000, BDM_EXPECT_COMPLETE, 0, 0, 0}};
        }
        host::SimTarget &target = *t;
        target.reset_counts();
        std::vector<uint32_t> answers(frames.size(), 0xDEAD);
        std::vector<uint16_t> status(frames.size(), 0xDEAD);
        BDM_STOP stop{0xFF, true, 0xDEAD};
        uint32_t good =
            bdm_batch(frames.data(), uint32_t(frames.size()), answers.data(), status.data(), &stop);
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(answers[good], c.answer) << std::hex << answers[good];
        EXPECT_EQ(stop.where, c.where);
        if (c.where == BDM_AT_ANSWER) {
            EXPECT_EQ(target.counts().frames, c.frames);
        }
        if (c.where == BDM_RESYNCED) {
            EXPECT_FALSE(stop.transfer_failed);
            EXPECT_EQ(stop.resync, 0x0000FFFFu);
            EXPECT_EQ(bdm_clock(0x0000), 0x0000FFFFu) << "in step";
        }
    }
}

// A driver's result read as its wait ends: on the parallel port the wait's polls and then
// the RDREG frames, on the USB cable both in the one transfer of the wait (one round trip);
// a target that does not stop within the bound gets no frame at all, on either cable.
TEST(UsbWait, TheResultIsReadInTheRoundTripOfTheWait) {
    for (const char *port : {"sim", "ftdi:sim"}) {
        SCOPED_TRACE(port);
        sim::BoardProbe &probe = started(port).probe;
        // 0x100000: BRA.S * (never stops); 0x100010: BGND
        const uint8_t code[] = {0x60, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A, 0xFA};
        ASSERT_EQ(BCM_WriteBytes(sim::kRamBase, code, sizeof code), 0u);
        ASSERT_EQ(BCM_WrReg("PC ", sim::kRamBase), 0u);
        ASSERT_EQ(BCM_Go(), 0x0FFFFu);
        probe.clear_log();
        uint32_t d0 = 0x55, polls = 0;
        int16_t stopped = 0;
        EXPECT_EQ(BCM_RdRegWhenStopped("D0 ", &d0, 50'000, nullptr, &polls, &stopped), 0x00040000u);
        EXPECT_EQ(stopped, 2);
        EXPECT_EQ(d0, 0x55u);
        EXPECT_TRUE(probe.log().empty()) << "no frame into a running target";
        EXPECT_GT(polls, 0u);

        ASSERT_EQ(BCM_Stop(), 0x0FFFFu);
        ASSERT_EQ(BCM_WrReg("D0 ", 0x12345678), 0u);
        ASSERT_EQ(BCM_WrReg("PC ", sim::kRamBase + 0x10), 0u);
        ASSERT_EQ(BCM_Go(), 0x0FFFFu);
        LptLinkCounts before = lpt_link_counts(1);
        EXPECT_EQ(BCM_RdRegWhenStopped("D0 ", &d0, 50'000, nullptr, &polls, &stopped), 0u);
        EXPECT_EQ(stopped, 0);
        EXPECT_EQ(d0, 0x12345678u);
        if (std::string(port) == "ftdi:sim") {
            EXPECT_EQ(lpt_link_counts(1).round_trips - before.round_trips, 1u);
        }
    }
}
