// The board's CPU under every instruction word and under a long run of fresh code: every
// first word of an instruction (all 65536) as the first instruction of a small driver, and
// again in the middle of a block behind two ordinary instructions with random extension
// words behind it, ends in background mode, an exception or a stop that BKPT ends (a few
// F-line words crashed the engine's translator in the middle of a block); and the engine
// survives more translated code than its buffer holds (it crashed when it emptied the
// buffer by itself in the middle of a run).
//
// The extension words come from a seeded generator: the seed is printed, KAVLO_SWEEP_SEED
// sets another, and every failure prints the words to add to kReplays, which always run.
#include "bgndcom.h"
#include "lower_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kCode = 0x100000;
constexpr uint32_t kData = 0x110000;     // where every address register points
constexpr uint32_t kHandler = 0x120000;  // every vector: bgnd
constexpr uint32_t kVbr = 0x130000;
constexpr uint32_t kStack = 0x138000;
constexpr uint16_t BGND = 0x4AFA;
constexpr uint32_t kSypcr = 0xFFFA21;  // written 0 once: the watchdog off for the long runs

// How one instruction word ended.
enum class End { Bgnd, Exception, Stopped };

struct Outcome {
    End end;
    unsigned vector = 0;  // an exception's
    uint32_t pc = 0;      // its stacked PC
};

class Sweep : public testing::Test {
protected:
    void SetUp() override {
        board_ = &stopped_board();
        ASSERT_EQ(BCM_WriteByte(kSypcr, 0x00), 0u);
        board_->write16(kHandler, BGND);
        for (uint32_t v = 0; v < 256; ++v) {
            board_->write16(kVbr + 4 * v, uint16_t(kHandler >> 16));
            board_->write16(kVbr + 4 * v + 2, uint16_t(kHandler));
        }
    }

    // op at kCode, BGND words behind it and where the address registers point; the
    // registers as after a reset of a driver: supervisor, D0-D7 0, A0-A6 at kData.
    // The same with words before and after op, all from at.
    Outcome run(uint16_t op, const std::vector<uint16_t> &before = {},
                const std::vector<uint16_t> &after = {}, uint32_t at = kCode) {
        sim::Board &b = *board_;
        for (uint32_t a = kCode; a < kCode + 0x40; a += 2) b.write16(a, BGND);
        for (uint32_t a = kData - 0x100; a < kData + 0x100; a += 2) b.write16(a, BGND);
        uint32_t start = at;
        for (uint16_t w : before) b.write16(at, w), at += 2;
        b.write16(at, op);
        for (uint16_t w : after) b.write16(at += 2, w);
        sim::Cpu &cpu = b.cpu();
        cpu.d.fill(0);
        cpu.a.fill(kData);
        cpu.a[7] = cpu.ssp = kStack;
        cpu.usp = kStack - 0x1000;
        cpu.pc = start;
        cpu.sr = 0x2700;
        cpu.vbr = kVbr;
        EXPECT_EQ(BCM_Go(), 0x0000FFFFu);
        int polls = 0;
        while (BCM_Running() == 1 && polls < 100) ++polls;
        Outcome out{End::Bgnd};
        if (polls == 100) {
            EXPECT_EQ(BCM_Stop(), 0x0000FFFFu) << "a stop ends it";
            out.end = End::Stopped;
        }
        EXPECT_TRUE(b.in_background());
        EXPECT_FALSE(b.halted());
        if (out.end == End::Bgnd && cpu.pc == kHandler + 2) {
            uint16_t fv = 0, hi = 0, lo = 0;
            b.read16(cpu.a[7] + 6, fv);
            b.read16(cpu.a[7] + 2, hi);
            b.read16(cpu.a[7] + 4, lo);
            out = {End::Exception, (fv & 0x0FFFu) / 4, uint32_t(hi) << 16 | lo};
        }
        return out;
    }

    sim::Board *board_ = nullptr;
};

// The words whose outcome the CPU32 fixes whatever follows them.
struct Expected {
    uint16_t from, to;  // inclusive
    uint16_t mask, match;
    unsigned vector;
    const char *what;
};

const Expected kExpected[] = {
    {0xF000, 0xFFFF, 0x0000, 0x0000, 11, "F-line"},
    {0xA000, 0xAFFF, 0x0000, 0x0000, 10, "A-line"},
    {0x4848, 0x484F, 0x0000, 0x0000, 4, "BKPT"},
    {0xE8C0, 0xEFFF, 0x08C0, 0x08C0, 4, "bit field"},
    {0x0AC0, 0x0AFF, 0x0000, 0x0000, 4, "CAS.B"},
    {0x06C0, 0x06FF, 0x0000, 0x0000, 4, "CALLM/RTM"},
    {0x8140, 0x8F4F, 0xF1F0, 0x8140, 4, "PACK"},
    {0x8180, 0x8F8F, 0xF1F0, 0x8180, 4, "UNPK"},
    {0x4AFC, 0x4AFC, 0x0000, 0x0000, 4, "ILLEGAL"},
    {0x4E40, 0x4E4F, 0x0000, 0x0000, 0, "TRAP"},  // vector 32 + n
};

// Words that once failed in the middle of a block, with the extension words behind them:
// the engine's translator crashed on a 68881 conditional with a condition above 31.
struct Replay {
    uint16_t op;
    std::vector<uint16_t> ext;
};
const Replay kReplays[] = {
    {0xF2A0, {0x0000, 0x0000, 0x0000, 0x0000}},  // FBcc.W, condition 0x20
    {0xF2BF, {0x1234, 0x0000, 0x0000, 0x0000}},  // FBcc.W, condition 0x3F
    {0xF2E0, {0x0000, 0x0000, 0x0000, 0x0000}},  // FBcc.L, condition 0x20
    {0xF241, {0x0027, 0x0000, 0x0000, 0x0000}},  // FScc, condition 0x27 in the word behind
    {0xF248, {0x003F, 0x0002, 0x0000, 0x0000}},  // FDBcc
    {0xF27A, {0x0020, 0x0000, 0x0000, 0x0000}},  // FTRAPcc.W
};

class MiddleSweep : public Sweep {
protected:
    // The word at a place of its own behind moveq #1,d0 and addq.l #1,d1 (one block with
    // them), the extension words behind it, BGND behind those. The vectors and their handler
    // are written afresh: the words before may have stored anywhere.
    Outcome run_in_block(uint16_t op, const std::vector<uint16_t> &ext) {
        sim::Board &b = *board_;
        b.write16(kHandler, BGND);
        for (uint32_t v = 0; v < 256; ++v) {
            b.write16(kVbr + 4 * v, uint16_t(kHandler >> 16));
            b.write16(kVbr + 4 * v + 2, uint16_t(kHandler));
        }
        std::vector<uint16_t> before = {0x7001, 0x5281};
        std::vector<uint16_t> after = ext;
        after.push_back(BGND);
        uint32_t at = kPlaces + kPlace * (op % (kPlacesSize / kPlace));
        Outcome out = run(op, before, after, at);
        // Cleared, so that the exits the words made go at the next start: a long list of
        // exits slows every start of the engine down.
        for (uint32_t a = at; a < at + kPlace; a += 2) b.write16(a, 0x4E71);
        return out;
    }

    static constexpr uint32_t kPlaces = 0x100100, kPlace = 16, kPlacesSize = 0xE000;
};

// Every first word in the middle of a block, with random extension words behind it: it ends
// in background mode, an exception or a stop, never in a crash or a hang; the words whose
// vector the CPU32 fixes whatever follows take it, with their own address stacked. (TBL and
// LPSTOP, 0xF800-0xF83F, depend on the words behind them.)
TEST_F(MiddleSweep, EveryFirstWordBehindOtherCodeEndsCleanly) {
    uint32_t seed = 0x5EED2107;
    if (const char *env = std::getenv("KAVLO_SWEEP_SEED"))
        seed = uint32_t(std::strtoul(env, nullptr, 0));
    std::printf("KAVLO_SWEEP_SEED=0x%08X\n", seed);
    std::mt19937 rng(seed);
    auto check = [&](uint16_t op, const std::vector<uint16_t> &ext) {
        Outcome out = run_in_block(op, ext);
        uint32_t at = kPlaces + kPlace * (op % (kPlacesSize / kPlace)) + 4;
        for (const Expected &e : kExpected) {
            if (op < e.from || op > e.to || (op & e.mask) != e.match) continue;
            if (op >= 0xF800 && op <= 0xF83F) continue;
            unsigned vector = e.vector ? e.vector : 32 + (op & 15);
            EXPECT_EQ(out.end, End::Exception) << e.what;
            EXPECT_EQ(out.vector, vector) << e.what;
            EXPECT_EQ(out.pc, e.vector ? at : at + 2) << e.what;
        }
        if (HasFailure())
            ADD_FAILURE() << "replay: {0x" << std::hex << op << ", {0x" << ext[0] << ", 0x"
                          << ext[1] << ", 0x" << ext[2] << ", 0x" << ext[3] << "}}";
        return !HasFailure();
    };
    for (const Replay &r : kReplays)
        if (!check(r.op, r.ext)) return;
    for (uint32_t w = 0; w < 0x10000; ++w) {
        std::vector<uint16_t> ext(4);
        for (uint16_t &e : ext) e = uint16_t(rng());
        if (!check(uint16_t(w), ext)) return;
    }
}

TEST_F(Sweep, EveryFirstWordEndsInBackgroundModeAnExceptionOrAStop) {
    std::map<End, unsigned> ends;
    for (uint32_t w = 0; w < 0x10000; ++w) {
        uint16_t op = uint16_t(w);
        Outcome out = run(op);
        ends[out.end]++;
        for (const Expected &e : kExpected) {
            if (op < e.from || op > e.to || (op & e.mask) != e.match) continue;
            unsigned vector = e.vector ? e.vector : 32 + (op & 15);
            uint32_t pc = e.vector ? kCode : kCode + 2;
            EXPECT_EQ(out.end, End::Exception) << std::hex << op << " " << e.what;
            EXPECT_EQ(out.vector, vector) << std::hex << op << " " << e.what;
            EXPECT_EQ(out.pc, pc) << std::hex << op << " " << e.what;
        }
        if (HasFailure()) {
            ADD_FAILURE() << "first failing word: 0x" << std::hex << op;
            return;
        }
    }
    EXPECT_GT(ends[End::Bgnd], 0u);
    EXPECT_GT(ends[End::Exception], 0u);
}

// A long block of fresh code before every start: far more translated code than the
// engine's buffer of 1 GiB holds. Before the board emptied the buffer between starts, the
// engine crashed (SIGSEGV) after some 2500 of these starts, when it emptied it by itself.
TEST(EngineBuffer, OutlivesMoreTranslatedCodeThanItHolds) {
    sim::Board &board = stopped_board();
    ASSERT_EQ(BCM_WriteByte(kSypcr, 0x00), 0u);
    constexpr uint32_t kWords = 4000;
    for (int i = 0; i < 3000; ++i) {
        // addq.l #1,dn with n varying (every start other code), then bgnd
        for (uint32_t k = 0; k < kWords; ++k)
            board.write16(kCode + 2 * k, uint16_t(0x5280 | 0x0200 | (uint32_t(i) + k) % 8));
        board.write16(kCode + 2 * kWords, BGND);
        board.cpu().d.fill(0);
        board.cpu().pc = kCode;
        ASSERT_EQ(BCM_Go(), 0x0000FFFFu);
        int polls = 0;
        while (BCM_Running() == 1 && polls < 100000) ++polls;
        ASSERT_TRUE(board.in_background()) << i;
        ASSERT_EQ(board.cpu().pc, kCode + 2 * kWords + 2) << i;
    }
    uint32_t sum = 0;
    for (uint32_t d : board.cpu().d) sum += d;
    EXPECT_EQ(sum, kWords);
}

}  // namespace
