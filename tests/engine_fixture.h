// The programming engine in this process, on the simulated board, with a scripted flash
// driver in place of a real one: a few instructions in the board's external RAM that really
// run on its CPU, taking the result of each command, the buffer a start announces and how
// long to run from a script in target memory. The fixture records every resume (registers
// and the bytes handed over) and writes the script for it, as a debugger could, from the
// board's GO observer; wherever the host resumes the target, the observer sends the CPU to
// the scripted code.
#pragma once
#include "bgndprg.h"
#include "board.h"
#include "board_probe.h"
#include "lpt_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

constexpr uint32_t kBufferAdr = 0x100200;  // in the board's external RAM

// Command words as the board logs them.
constexpr uint16_t WRITE_W = 0x1840, WRITE_B = 0x1800, FILL_B = 0x1C00, READ_B = 0x1900,
                   DUMP_B = 0x1D00, GO = 0x0C00, WR_PC = 0x2480, WR_D0 = 0x2080, WR_D1 = 0x2081,
                   WR_A0 = 0x2088, WR_A1 = 0x2089, WR_A7 = 0x208F, RD_D0 = 0x2180, RD_D1 = 0x2181,
                   RD_A0 = 0x2188;

struct Resume {
    uint32_t pc, d0, d1, a0, a1, a7;
    std::vector<uint8_t> bytes;  // program command: the D1 bytes at A1
};

class ScriptedDriver {
public:
    static constexpr uint32_t kCode = 0x13F000;
    static constexpr uint32_t kScript = 0x13F100;  // result, buffer length, address, loops
    // code: lea kScript,a2; cmpi.l #1,d0; bne.s 1f; move.l 4(a2),d1; movea.l 8(a2),a0
    // 1: move.l 12(a2),d2; cmpi.l #-1,d2; bne.s 2f; bra.s . (never stops)
    // 2: subq.l #1,d2; bcc.s 2b; move.l (a2),d0; bgnd; bra.s code
    static constexpr uint8_t kProgram[] = {
        0x45, 0xF9, 0x00, 0x13, 0xF1, 0x00, 0x0C, 0x80, 0x00, 0x00, 0x00, 0x01,
        0x66, 0x08, 0x22, 0x2A, 0x00, 0x04, 0x20, 0x6A, 0x00, 0x08, 0x24, 0x2A,
        0x00, 0x0C, 0x0C, 0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0x66, 0x02, 0x60, 0xFE,
        0x53, 0x82, 0x64, 0xFC, 0x20, 0x12, 0x4A, 0xFA, 0x60, 0xD2};

    // Puts the code into the board's RAM and the observer in place.
    void install(sim::Board &board) {
        for (uint32_t i = 0; i < sizeof kProgram; i++) board.write8(kCode + i, kProgram[i]);
        board.cpu().pc = kCode;
        sim::BoardProbe(board).set_go_observer([this](sim::Board &b) { resumed(b); });
    }

    std::vector<Resume> resumes;
    std::deque<uint32_t> results;       // D0 of the next resumes; 0 when empty
    std::optional<uint32_t> polls = 5;  // about as many status polls find it running;
                                        // nullopt: never stops by itself
    uint32_t buffer_len = 512;
    uint32_t buffer_adr = kBufferAdr;

private:
    static void put32(sim::Board &board, uint32_t adr, uint32_t v) {
        for (int i = 0; i < 4; i++) board.write8(adr + uint32_t(i), uint8_t(v >> (24 - 8 * i)));
    }

    // The delay loop's count for a run of about `polls` polls of the host (a poll reads the
    // status and control registers: 2 us), at 6 clocks of the board's clock an instruction
    // and two instructions a loop.
    static uint32_t loops(uint32_t polls, uint32_t clock_hz) {
        uint64_t ns = uint64_t(polls) * 2000;
        uint64_t instructions = ns * clock_hz / 6 / 1000000000;
        return instructions > 9 ? uint32_t((instructions - 9) / 2) : 0;
    }

    void resumed(sim::Board &board) {
        sim::Cpu &cpu = board.cpu();
        Resume r{cpu.pc, cpu.d[0], cpu.d[1], cpu.a[0], cpu.a[1], cpu.a[7], {}};
        if (cpu.d[0] == 0x21)
            for (uint32_t i = 0; i < cpu.d[1] && i < 0x10000; i++) {
                uint8_t b = 0;
                board.read8(cpu.a[1] + i, b);
                r.bytes.push_back(b);
            }
        resumes.push_back(r);
        uint32_t result = 0;
        if (!results.empty()) {
            result = results.front();
            results.pop_front();
        }
        put32(board, kScript, result);
        put32(board, kScript + 4, buffer_len);
        put32(board, kScript + 8, buffer_adr);
        put32(board, kScript + 12, polls ? loops(*polls, board.clock_hz()) : 0xFFFFFFFF);
        if (cpu.pc - kCode >= sizeof kProgram) cpu.pc = kCode;
    }
};

class Engine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KAVLO_LPT1", "sim", 1);
        unsetenv("KAVLO_SIM_FLASH");
        unsetenv("KAVLO_SIM_FAULT");
    }

    void SetUp() override {
        testing::internal::CaptureStdout();
        ASSERT_EQ(BPRG_Init(1, 0), 0);
        ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
        host::SimTarget *target = lpt_sim_target();
        ASSERT_NE(target, nullptr);
        board = &target->board;
        probe = &target->probe;
        driver.install(*board);
        probe->clear_log();
    }

    void TearDown() override {
        if (probe) probe->set_go_observer(nullptr);
    }

    // Runs f with standard output captured; returns what it printed.
    template <typename F>
    std::string printed(F f) {
        testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // The command words of the board's log since the last clear.
    std::vector<uint16_t> commands() const {
        std::vector<uint16_t> words;
        for (const sim::BdmEvent &e : probe->log()) words.push_back(e.command);
        return words;
    }

    // A job opened with the scripted driver's start, and the log cleared behind it.
    void start_job() {
        ASSERT_EQ(FLASH_Start(), 0);
        probe->clear_log();
        driver.resumes.clear();
    }

    sim::Board *board = nullptr;
    sim::BoardProbe *probe = nullptr;  // the sim target's, on board
    ScriptedDriver driver;
};

}  // namespace engine_test
