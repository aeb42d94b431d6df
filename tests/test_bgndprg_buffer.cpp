// Block buffer: gathering and refusals, and the commands of a flush.
#include "engine_fixture.h"

#include <numeric>

using namespace engine_test;

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

void empty_buffer() {
    buffer.len = 0;
    buffer.maxlen = 0;
}

TEST(BlockBuffer, GathersContiguousRecordsUpTo512Bytes) {
    empty_buffer();
    auto rec = bytes(100);
    for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(fill_buffer(0x8000 + 100 * i, rec.data(), 100), 0);
    EXPECT_EQ(buffer.len, 500);
    EXPECT_EQ(buffer.start_adr, 0x8000u);
    EXPECT_EQ(fill_buffer(0x8000 + 500, rec.data(), 100), 1) << "600 would exceed 512";
    EXPECT_EQ(buffer.len, 500);
    EXPECT_EQ(buffer.data[499], 99);

    empty_buffer();
    auto big = bytes(250);
    EXPECT_EQ(fill_buffer(0x100, big.data(), 250), 0);
    EXPECT_EQ(fill_buffer(0x100 + 250, big.data(), 250), 0);
    EXPECT_EQ(fill_buffer(0x100 + 500, big.data(), 12), 0);
    EXPECT_EQ(buffer.len, 512);
    EXPECT_EQ(fill_buffer(0x100 + 512, big.data(), 1), 1);
    EXPECT_EQ(buffer.maxlen, 512);
}

TEST(BlockBuffer, RefusesGapsAndOverlapsButNotAnEmptyBuffer) {
    empty_buffer();
    auto rec = bytes(16);
    ASSERT_EQ(fill_buffer(0x1000, rec.data(), 16), 0);
    EXPECT_EQ(fill_buffer(0x1000 + 17, rec.data(), 16), 1);  // gap of one byte
    EXPECT_EQ(fill_buffer(0x1000 + 15, rec.data(), 16), 1);  // overlap of one byte
    EXPECT_EQ(fill_buffer(0x0FF0, rec.data(), 16), 1);       // lower address
    EXPECT_EQ(fill_buffer(0x1000 + 16, rec.data(), 0), 0);   // nothing, where it continues
    EXPECT_EQ(buffer.len, 16);

    empty_buffer();
    EXPECT_EQ(fill_buffer(0x7FF00, rec.data(), 0), 0);
    EXPECT_EQ(buffer.start_adr, 0x7FF00u);
    EXPECT_EQ(buffer.len, 0);
    EXPECT_EQ(fill_buffer(0x12345678, rec.data(), 16), 0) << "any address into an empty buffer";
    EXPECT_EQ(buffer.start_adr, 0x12345678u);
}

TEST_F(Engine, AFlushProgramsWithoutWaitingUnlessItVerifies) {
    start_job();
    empty_buffer();
    auto rec = bytes(8, 0x40);
    ASSERT_EQ(fill_buffer(0x3000, rec.data(), 8), 0);
    EXPECT_EQ(flush_buffer(0), 0);
    EXPECT_EQ(buffer.len, 0);
    // Response (the target is stopped: only D0 is read), then the program command.
    std::vector<uint16_t> plain = {RD_D0,  WRITE_B, FILL_B, FILL_B, FILL_B, FILL_B, FILL_B,
                                   FILL_B, FILL_B,  WR_D0,  WR_D1,  WR_A0,  WR_A1,  GO};
    EXPECT_EQ(commands(), plain);
    EXPECT_EQ(FLASH_Response(), 0);

    // The scripted driver programs nothing, so the flash reads back erased: make it match.
    probe->clear_log();
    std::vector<uint8_t> erased(8, 0xFF);
    ASSERT_EQ(fill_buffer(0x3000, erased.data(), 8), 0);
    EXPECT_EQ(flush_buffer(1), 0);
    std::vector<uint16_t> verified = plain;
    verified.push_back(RD_D0);  // the response to this block
    verified.push_back(READ_B);
    for (int i = 1; i < 8; i++) verified.push_back(DUMP_B);
    EXPECT_EQ(commands(), verified);
    EXPECT_EQ(probe->log()[verified.size() - 8].address, 0x3000u);
}

TEST_F(Engine, ABlocksFailureShowsInTheNextFlushBeforeItsTransfer) {
    start_job();
    empty_buffer();
    auto rec = bytes(4);
    driver.results = {9};  // the program command of block k fails
    ASSERT_EQ(fill_buffer(0x100, rec.data(), 4), 0);
    EXPECT_EQ(flush_buffer(0), 0);
    ASSERT_EQ(fill_buffer(0x200, rec.data(), 4), 0);
    probe->clear_log();
    EXPECT_EQ(printed([] { EXPECT_EQ(flush_buffer(0), 2); }), "");
    std::vector<uint16_t> only_the_response = {RD_D0};
    EXPECT_EQ(commands(), only_the_response);
    EXPECT_EQ(buffer.len, 4) << "the block stays";

    // With verify a mismatch fails the flush, and the block stays too.
    board->cpu().d[0] = 0;
    const uint8_t not_erased[] = {0x00};
    empty_buffer();
    ASSERT_EQ(fill_buffer(0x300, not_erased, 1), 0);
    EXPECT_EQ(flush_buffer(1), 2);
    EXPECT_EQ(buffer.len, 1);
}

TEST_F(Engine, AnEmptyBufferIsFlushedLikeAnyOther) {
    start_job();
    empty_buffer();
    EXPECT_EQ(flush_buffer(1), 0);
    ASSERT_EQ(driver.resumes.size(), 1u);
    EXPECT_EQ(driver.resumes[0].d0, 0x21u);
    EXPECT_EQ(driver.resumes[0].d1, 0u);
}

}  // namespace
