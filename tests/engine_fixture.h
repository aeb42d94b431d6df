// The programming engine in this process, on the simulated board, with a scripted flash
// driver in place of the board's own: it records every resume (registers and the bytes
// handed over) and answers as the test tells it.
#pragma once
#include "bgndprg.h"
#include "board.h"
#include "flashdrv.h"
#include "lpt_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace engine_test {

constexpr uint32_t kBufferAdr = 0x100200;  // in the board's external RAM

// Command words as the board logs them.
constexpr uint16_t WRITE_W = 0x1840, WRITE_B = 0x1800, FILL_B = 0x1C00, READ_B = 0x1900,
                   DUMP_B = 0x1D00, GO = 0x0C00, WR_PC = 0x2480, WR_D0 = 0x2080, WR_D1 = 0x2081,
                   WR_A0 = 0x2088, WR_A1 = 0x2089, WR_A7 = 0x208F, RD_D0 = 0x2180,
                   RD_D1 = 0x2181, RD_A0 = 0x2188;

struct Resume {
    uint32_t pc, d0, d1, a0, a1, a7;
    std::vector<uint8_t> bytes;  // program command: the D1 bytes at A1
};

class ScriptedDriver : public sim::Firmware {
public:
    std::optional<uint32_t> resume(sim::Board &board) override
    {
        sim::Cpu &cpu = board.cpu();
        Resume r{cpu.pc, cpu.d[0], cpu.d[1], cpu.a[0], cpu.a[1], cpu.a[7], {}};
        if (cpu.d[0] == 0x21)
            for (uint32_t i = 0; i < cpu.d[1] && i < 0x10000; i++) {
                uint8_t b = 0;
                board.read8(cpu.a[1] + i, b);
                r.bytes.push_back(b);
            }
        if (cpu.d[0] == 1) {
            cpu.d[1] = buffer_len;
            cpu.a[0] = buffer_adr;
        }
        resumes.push_back(r);
        cpu.d[0] = 0;
        if (!results.empty()) {
            cpu.d[0] = results.front();
            results.pop_front();
        }
        return polls;
    }

    std::vector<Resume> resumes;
    std::deque<uint32_t> results;        // D0 of the next resumes; 0 when empty
    std::optional<uint32_t> polls = 5;   // nullopt: never stops by itself
    uint32_t buffer_len = 512;
    uint32_t buffer_adr = kBufferAdr;
};

class Engine : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("KAVLO_LPT1", "sim", 1);
        unsetenv("KAVLO_SIM_FLASH");
        unsetenv("KAVLO_SIM_FAULT");
    }

    void SetUp() override
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(BPRG_Init(1, 0), 0);
        ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
        board = lpt_sim_board();
        ASSERT_NE(board, nullptr);
        board->set_firmware(&driver);
        board->clear_log();
    }

    void TearDown() override
    {
        // The board's own driver again, for whatever runs next in this process.
        sim::attach_flash_driver(*board);
    }

    // Runs f with standard output captured; returns what it printed.
    template <typename F> std::string printed(F f)
    {
        testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // The command words of the board's log since the last clear.
    std::vector<uint16_t> commands() const
    {
        std::vector<uint16_t> words;
        for (const sim::BdmEvent &e : board->log())
            words.push_back(e.command);
        return words;
    }

    // A job opened with the scripted driver's start, and the log cleared behind it.
    void start_job()
    {
        ASSERT_EQ(FLASH_Start(), 0);
        board->clear_log();
        driver.resumes.clear();
    }

    sim::Board *board = nullptr;
    ScriptedDriver driver;
};

}  // namespace engine_test
