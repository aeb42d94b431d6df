// Programming operations: what each stage sends to the driver for the files it reads.
#include "engine_fixture.h"
#include "srec_files.h"

#include <numeric>

using namespace engine_test;
using child_process::TempDir;
using child_process::write_file;
using kavlo_test::srec_line;

namespace {

class Bprg : public Engine {
protected:
    std::string file(const std::string &name, const std::string &text) {
        write_file(tmp.path(name), text);
        return tmp.path(name);
    }

    // The program commands the driver received: (flash address, byte count).
    std::vector<std::pair<uint32_t, uint32_t>> programmed() const {
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        for (const Resume &r : driver.resumes)
            if (r.d0 == 0x21) blocks.emplace_back(r.a0, r.d1);
        return blocks;
    }

    std::vector<uint32_t> codes() const {
        std::vector<uint32_t> c;
        for (const Resume &r : driver.resumes) c.push_back(r.d0);
        return c;
    }

    TempDir tmp;
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

const std::string s8 = srec_line('8', 0, {});

TEST_F(Bprg, InitSetsTheTargetUpFromItsResetVector) {
    auto &flash = board->flash();
    const uint8_t vector[] = {0x00, 0x13, 0xFF, 0xF0, 0x00, 0x00, 0x04, 0x00};
    std::copy(vector, vector + 8, flash.begin());
    board->cpu().sfc = board->cpu().dfc = 0;
    ASSERT_EQ(BPRG_Init(1, 0), 0);
    EXPECT_EQ(board->cpu().a[7], 0x0013FFF0u);
    EXPECT_EQ(board->cpu().pc, 0x00000400u);
    EXPECT_EQ(board->cpu().sfc, 5u);
    EXPECT_EQ(board->cpu().dfc, 5u);
}

TEST_F(Bprg, TheDriverIsPlacedAndEnteredAtItsFirstRecord) {
    // The first record is not the lowest; the RAM block is placed by its address all the same
    // (the chip puts the 2 KiB on the 2 KiB boundary below it: from 0x200800).
    std::string drv = srec_line('0', 0, {'d'}) + srec_line('2', 0x200A80, bytes(4, 1)) +
                      srec_line('2', 0x200A00, bytes(4, 9)) + s8 +
                      "this line behind the end record is never read\n";
    EXPECT_EQ(BPRG_Driver(file("drv.s19", drv).c_str()), 0);
    ASSERT_EQ(driver.resumes.size(), 1u);
    EXPECT_EQ(driver.resumes[0].pc, 0x200A80u);
    EXPECT_EQ(board->iram_base(), 0x200800u);
    EXPECT_EQ(board->iram()[0x280], 1);
    EXPECT_EQ(board->iram()[0x200], 9);
    EXPECT_EQ(commands().back(), RD_D0) << "nothing after the start";

    // Loaded again without a reset: the base register keeps its first value, as on the chip,
    // so these stay inside the same 2 KiB.
    std::string out = printed([&] {
        EXPECT_EQ(
            BPRG_Driver(file("s9.s19", srec_line('2', 0x200800, {1}) + "S9030000FC\n").c_str()), 1);
    });
    EXPECT_EQ(out, "\n\nERROR (rec type): S9030000FC\n");
    EXPECT_EQ(BPRG_Driver(tmp.path("none.s19").c_str()), 3);
    driver.results = {1};
    EXPECT_EQ(BPRG_Driver(file("fails.s19", srec_line('2', 0x200800, {1}) + s8).c_str()), 2);
}

TEST_F(Bprg, EraseIsStartEraseStop) {
    EXPECT_EQ(BPRG_Erase(), 0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x01, 0x10, 0x02}));

    driver.resumes.clear();
    driver.results = {0, 4};
    EXPECT_EQ(BPRG_Erase(), 2);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x01, 0x10})) << "no stop after a failure";
}

TEST_F(Bprg, BlocksFollowTheAddressesOfTheRecords) {
    // Descending records: a block each. Contiguous 250 + 250 + 12 + 100: 512, then 100.
    std::string down = srec_line('3', 0x3000, bytes(16)) + srec_line('3', 0x2000, bytes(16)) +
                       srec_line('3', 0x1000, bytes(16)) + srec_line('7', 0, {});
    EXPECT_EQ(BPRG_Application(file("down.s19", down).c_str(), 0), 0);
    using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(programmed(), (Blocks{{0x3000, 16}, {0x2000, 16}, {0x1000, 16}}));
    EXPECT_EQ(codes().front(), 0x01u);
    EXPECT_EQ(codes().back(), 0x02u);

    driver.resumes.clear();
    std::string up =
        srec_line('2', 0x10000, bytes(250)) + srec_line('2', 0x10000 + 250, bytes(250)) +
        srec_line('2', 0x10000 + 500, bytes(12)) + srec_line('2', 0x10000 + 512, bytes(100)) + s8;
    EXPECT_EQ(BPRG_Application(file("up.s19", up).c_str(), 0), 0);
    EXPECT_EQ(programmed(), (Blocks{{0x10000, 512}, {0x10200, 100}}));
    EXPECT_EQ(driver.resumes[1].bytes[260], static_cast<uint8_t>(10));

    // Only header and end record: one program command of 0 bytes.
    driver.resumes.clear();
    EXPECT_EQ(BPRG_Application(file("empty.s19", srec_line('0', 0, {'x'}) + s8).c_str(), 1), 0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x01, 0x21, 0x02}));
    ASSERT_EQ(programmed().size(), 1u);
    EXPECT_EQ(programmed()[0].second, 0u);
}

TEST_F(Bprg, ARejectedLineWaitsForTheDriverAndStopsTheJob) {
    std::string app = srec_line('3', 0x1000, bytes(200)) + srec_line('3', 0x5000, bytes(10)) +
                      "S1051000FFFFEC\n" + srec_line('3', 0x6000, bytes(10)) + s8;
    std::string out =
        printed([&] { EXPECT_EQ(BPRG_Application(file("bad.s19", app).c_str(), 0), 1); });
    ASSERT_GE(out.size(), 2u);
    if (out[1] == '\b') out.erase(0, 2);  // the busy indicator may move at the first record
    EXPECT_EQ(out, "\n\nERROR (rec type): S1051000FFFFEC\n");
    using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(programmed(), (Blocks{{0x1000, 200}})) << "the block being gathered is dropped";
    EXPECT_EQ(codes().back(), 0x02u);
}

TEST_F(Bprg, FailuresOfTheDriverOrOfVerification) {
    std::string app = srec_line('3', 0x1000, bytes(8)) + srec_line('3', 0x2000, bytes(8)) + s8;
    // The last block fails: found by the response at the end of the file; no stop follows.
    driver.results = {0, 0, 6};
    EXPECT_EQ(BPRG_Application(file("app.s19", app).c_str(), 0), 2);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x01, 0x21, 0x21}));

    // The scripted driver programs nothing: the first block reads back different.
    driver.resumes.clear();
    EXPECT_EQ(BPRG_Application(tmp.path("app.s19").c_str(), 1), 2);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x01, 0x21}));

    driver.resumes.clear();
    probe->clear_log();
    EXPECT_EQ(BPRG_Application(tmp.path("missing.s19").c_str(), 0), 3);
    EXPECT_TRUE(probe->log().empty());
    driver.results = {1};
    EXPECT_EQ(BPRG_Application(tmp.path("app.s19").c_str(), 0), 2);
    EXPECT_EQ(BPRG_SetApplOk(), 0);
}

}  // namespace
