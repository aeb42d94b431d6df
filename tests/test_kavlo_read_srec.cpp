// kavlo-read's S-record files: the reader of the files to compare (record types, line ends,
// checksums, the malformed line named by file and line), the merged ranges it reads, and
// the writer of a copy.
#include "srec_files.h"
#include "srec.h"

#include <gtest/gtest.h>

using kavlo_read::FileError;
using kavlo_read::parse_srec;
using kavlo_read::SrecData;
using kavlo_test::srec_line;

namespace {

// Flattens the segments to plain pairs, so one EXPECT_EQ checks their order, start addresses and
// bytes together.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> segments(const SrecData &d) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    for (const auto &s : d.segments) out.push_back({s.start, s.bytes});
    return out;
}

// An empty result means the text was accepted. Only FileError is caught, so any other exception
// fails the test. The name f.s19 passed here is the prefix of the expected messages.
std::string error_of(const std::string &text) {
    try {
        parse_srec(text, "f.s19");
    } catch (const FileError &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ReadSrec, DataOfEveryAddressSizeWithTheOtherRecords) {
    // S5 says 3 and stands after exactly three data records; the blank line and the S0 record
    // don't count, nor does the data record that follows it.
    std::string text = "S00600004844521B\r\n" + srec_line('1', 0x1000, {1, 2}) +
                       srec_line('2', 0x1002, {3}) + srec_line('3', 0x12345678, {9, 8}) +
                       "S5030003F9\n" + "\n" + srec_line('2', 0x20, {7}) + "S9030000FC\r\n" +
                       srec_line('2', 0x30, {5});  // after the end record
    SrecData d = parse_srec(text, "f");
    // Segments come out in address order, though 0x20 was read last. The records at 0x1000 and
    // 0x1002 touch and become one segment. 0x30 is absent because it follows the S9.
    decltype(segments(d)) want = {{0x20, {7}}, {0x1000, {1, 2, 3}}, {0x12345678, {9, 8}}};
    EXPECT_EQ(segments(d), want);
    EXPECT_EQ(d.bytes(), 6u);

    // The later of two records for one address counts; a Ctrl-Z ends the file.
    d = parse_srec(
        srec_line('2', 0x10, {1, 2, 3}) + srec_line('2', 0x11, {9}) + "\x1A" + "garbage\n", "f");
    // Only the byte at 0x11 is replaced; its neighbours from the first record stay.
    want = {{0x10, {1, 9, 3}}};
    EXPECT_EQ(segments(d), want);
    EXPECT_EQ(parse_srec("", "f").bytes(), 0u);
}

TEST(ReadSrec, MalformedLineIsNamedByFileAndLine) {
    std::string good = srec_line('2', 0x100, {1, 2, 3, 4});
    std::string bad_sum = good;
    // Changes the last checksum digit, just before the newline: EC becomes EB, still valid hex, so
    // only the checksum can be at fault.
    bad_sum[bad_sum.size() - 2] ^= 1;
    struct Case {
        std::string text, error;
    } cases[] = {
        {good + bad_sum, "f.s19:2: the checksum is wrong"},
        {good + "\n" + "X21400\n", "f.s19:3: not an S-record (no S at the start)"},
        {"S4030000FC\n", "f.s19:1: unknown record type S4"},
        {"S20800100001020304D\n", "f.s19:1: odd number of hex digits"},
        {"S208001000010203G4DD\n", "f.s19:1: not a hex digit in the record"},
        {"S2090010000102030400\n", "f.s19:1: the count does not match the length of the line"},
        {"S2030000FC\n", "f.s19:1: the record is too short for its address"},
        {"S\n", "f.s19:1: not an S-record (no S at the start)"},
        {srec_line('3', 0xFFFFFFFF, {1, 2}),
         "f.s19:1: the data run past the end of the 32-bit address space"},
        {"s20800100001020304DD\n", "f.s19:1: not an S-record (no S at the start)"},
        {good + "S5030002FA\n",
         "f.s19:2: the record count S5 says 2 data records, but 1 come before it"},
        {good + good + "S5030001FB\n",
         "f.s19:3: the record count S5 says 1 data records, but 2 come before it"},
    };
    for (const Case &c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    EXPECT_EQ(error_of(good + "S20800100001020304dd  \r\n"), "");  // lower case, blanks
}

TEST(ReadSrec, CoveredRangesAreMergedAcrossFiles) {
    SrecData a = parse_srec(
        srec_line('2', 0x100, std::vector<uint8_t>(16, 1)) + srec_line('2', 0x200, {1}), "a");
    SrecData b =
        parse_srec(srec_line('2', 0x108, std::vector<uint8_t>(16, 2)) + srec_line('2', 0x118, {2}) +
                       srec_line('3', 0x201, {3}) + srec_line('2', 0x300, {4}),
                   "b");
    // The first ranges overlap (0x100 to 0x110 and 0x108 to 0x119), while 0x200 to 0x201 and 0x201
    // to 0x202 merely touch; both kinds merge.
    auto ranges = kavlo_read::covered_ranges({a, b});
    auto pairs = [](const std::vector<kavlo_read::Range> &rs) {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const auto &r : rs) out.push_back({r.start, r.end});
        return out;
    };
    std::vector<std::pair<uint32_t, uint64_t>> want = {
        {0x100, 0x119}, {0x200, 0x202}, {0x300, 0x301}};
    EXPECT_EQ(pairs(ranges), want);
    want = {{0x108, 0x119}, {0x201, 0x202}, {0x300, 0x301}};
    EXPECT_EQ(pairs(kavlo_read::covered_ranges({b})), want);
}

TEST(WriteSrec, RecordsOf32BytesReadBackAsTheSameBytes) {
    struct Case {
        uint32_t start;
        // Exclusive, and 64 bits wide because the last case ends at 0x100000000.
        uint64_t end;
        // The end of the range decides the type, not its start: from 0xFFFFF0, an end of 0x1000000
        // still fits 24-bit addresses (last byte 0xFFFFFF), but 0x1000011 needs S3.
        const char *data_type, *end_record;
    } cases[] = {
        {0, 0x80000, "S2", "S804000000FB\n"},
        {0x100003, 0x100050, "S2", "S804000000FB\n"},
        {0xFFFFF0, 0x1000000, "S2", "S804000000FB\n"},
        {0xFFFFF0, 0x1000011, "S3", "S70500000000FA\n"},
        {0xFFFFFFF0, 0x100000000, "S3", "S70500000000FA\n"},
    };
    for (const Case &c : cases) {
        kavlo_read::SrecWriter w(c.start, c.end);
        std::vector<uint8_t> bytes(c.end - c.start);
        // 31 is odd, so the pattern repeats only after 256 bytes and a shifted or swapped record
        // shows up.
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 31);
        std::string text = w.header();
        EXPECT_EQ(text.rfind("S0", 0), 0u);
        // Pieces of odd sizes, so records are split across calls.
        for (size_t at = 0; at < bytes.size(); at += 45) {
            uint32_t len = uint32_t(std::min<size_t>(45, bytes.size() - at));
            text += w.data(bytes.data() + at, len);
        }
        std::string tail = w.trailer();
        text += tail;
        // Only the tail's last characters are compared, so the trailer may also carry data left
        // over from the pieces.
        EXPECT_EQ(tail.substr(tail.size() - std::string(c.end_record).size()), c.end_record);
        SrecData d = parse_srec(text, "w");
        // Must stop here on failure, since segments[0] is read next.
        ASSERT_EQ(d.segments.size(), 1u) << std::hex << c.start;
        EXPECT_EQ(d.segments[0].start, c.start);
        EXPECT_EQ(d.segments[0].bytes, bytes);
        // Start of the line after the header, which is the first data record.
        size_t second = text.find('\n') + 1;
        EXPECT_EQ(text.substr(second, 2), c.data_type);
        size_t line_len = text.find('\n', second) - second;
        size_t adr_digits = c.data_type[1] == '2' ? 6 : 8;
        // Type and count take 4 digits, 32 bytes take 64 and the checksum 2, so an S2 line has 76
        // characters. The 16-byte cases can't fill a record and are skipped.
        if (bytes.size() >= 32) {
            EXPECT_EQ(line_len, 4 + adr_digits + 64 + 2);
        }
    }
}
