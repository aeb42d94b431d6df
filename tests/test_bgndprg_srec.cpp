// S-record reader: record table, rejections and the text conventions of its files.
#include "bgndprg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Read {
    int16_t result = -1;
    uint32_t adr = 0xDEADBEEF;
    std::vector<uint8_t> data;
    uint16_t len = 0xBEEF;
    std::string out;
};

// Reads one record from a file holding text, as get_srec sees it.
std::vector<Read> read_all(const std::string &text, int calls) {
    std::string copy = text;
    FILE *fp = fmemopen(copy.data(), copy.size(), "r");
    if (copy.empty()) fp = fopen("/dev/null", "r");
    std::vector<Read> reads;
    for (int i = 0; i < calls; i++) {
        Read r;
        uint8_t *data = nullptr;
        testing::internal::CaptureStdout();
        r.result = get_srec(fp, &r.adr, &data, &r.len);
        fflush(stdout);
        r.out = testing::internal::GetCapturedStdout();
        if (r.result == 1) r.data.assign(data, data + r.len);
        reads.push_back(r);
    }
    fclose(fp);
    return reads;
}

Read read_one(const std::string &text) {
    return read_all(text, 1)[0];
}

struct Record {
    const char *line;
    int16_t result;
    uint32_t adr;               // data records only
    std::vector<uint8_t> data;  // data records only
};

void PrintTo(const Record &r, std::ostream *os) {
    *os << '"' << r.line << '"';
}

class Records : public testing::TestWithParam<Record> {};

TEST_P(Records, DecodeAsTheirType) {
    const Record &c = GetParam();
    Read r = read_one(std::string(c.line) + "\n");
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, "");
    if (c.result == 1) {
        EXPECT_EQ(r.adr, c.adr);
        EXPECT_EQ(r.len, c.data.size());
        EXPECT_EQ(r.data, c.data);
    } else {
        EXPECT_EQ(r.adr, 0xDEADBEEFu) << "nothing is delivered for other records";
        EXPECT_EQ(r.len, 0xBEEF);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Records,
    testing::Values(Record{"S20800100001020304DD", 1, 0x001000, {1, 2, 3, 4}},
                    Record{"S30700100000AA55E9", 1, 0x100000, {0xAA, 0x55}},
                    Record{"S20800100001020304DD   trailing text", 1, 0x001000, {1, 2, 3, 4}},
                    Record{"S204001234B5", 1, 0x001234, {}},      // count 4: no data
                    Record{"S30512345678E6", 1, 0x12345678, {}},  // count 5: no data
                    Record{"S804001000EB", 4, 0, {}}, Record{"S70500001000EA", 4, 0, {}},
                    Record{"S5030003F9", 3, 0, {}}, Record{"S00600004844521B", 2, 0, {}},
                    // Lower-case hex digits give their values, in either place of a pair.
                    Record{"S20800100001020304dd", 1, 0x001000, {1, 2, 3, 4}},
                    Record{"S20C0000000a0a0a0a0a0a0a0aa3", 1, 0x000000,
                           std::vector<uint8_t>(8, 10)},
                    Record{"S30700100000aA55e9", 1, 0x100000, {0xAA, 0x55}},
                    Record{"S2080abcde1f2e3d4c7d", 1, 0x0ABCDE, {0x1F, 0x2E, 0x3D, 0x4C}}));

struct Rejection {
    const char *line;
    const char *message;  // printed in front of the line
};

void PrintTo(const Rejection &r, std::ostream *os) {
    *os << '"' << r.line << '"';
}

class Rejections : public testing::TestWithParam<Rejection> {};

TEST_P(Rejections, PrintTheirMessageWithTheLine) {
    const Rejection &c = GetParam();
    std::string line = std::string(c.line) + "\n";
    Read r = read_one(line);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string("\n\nERROR (") + c.message + "): " + line);
    EXPECT_EQ(r.adr, 0xDEADBEEFu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rejections,
    testing::Values(Rejection{"S9030000FC", "rec type"}, Rejection{"S10510000102E7", "rec type"},
                    Rejection{"S4030003F9", "rec type"},
                    Rejection{"S20800100001020304DC", "checksum"},  // one digit off
                    Rejection{"S9030000FD", "checksum"},  // checksum is tested before the type
                    Rejection{"", "no srec"}, Rejection{"s20800100001020304DD", "no srec"},
                    Rejection{" S20800100001020304DD", "no srec"},
                    // Lines that end before their count: nothing is taken from behind the line.
                    Rejection{"S2080010000102030", "checksum"},
                    Rejection{"S20800100001020304D", "checksum"}, Rejection{"S2", "checksum"},
                    Rejection{"S", "checksum"}, Rejection{"S2FF00", "checksum"},
                    // Data records whose count leaves no room for their address and checksum.
                    Rejection{"S2030010EC", "count"}, Rejection{"S2010FEF", "checksum"},
                    Rejection{"S201FE", "count"}, Rejection{"S30400000FEC", "count"}));

TEST(Srec, LargestRecordsCarry251And250Bytes) {
    for (char type : {'2', '3'}) {
        int adrbytes = type == '2' ? 3 : 4;
        std::string line = std::string("S") + type + "FF";
        unsigned sum = 0xFF;
        char pair[3];
        for (int i = 0; i < 0xFF - 1; i++) {
            unsigned b = (i * 7) & 0xFF;
            snprintf(pair, sizeof pair, "%02X", b);
            line += pair;
            sum += b;
        }
        snprintf(pair, sizeof pair, "%02X", (~sum) & 0xFF);
        line += pair;
        Read r = read_one(line + "\n");
        ASSERT_EQ(r.result, 1) << r.out;
        EXPECT_EQ(r.len, 0xFF - adrbytes - 1);
        EXPECT_EQ(r.data.front(), (adrbytes * 7) & 0xFF);
    }
}

TEST(Srec, Str2ByteFollowsItsDigitRule) {
    EXPECT_EQ(str2byte("00"), 0x00);
    EXPECT_EQ(str2byte("9F"), 0x9F);
    EXPECT_EQ(str2byte("fF"), 0xFF);
    EXPECT_EQ(str2byte("1f"), 0x1F);
    EXPECT_EQ(str2byte("a0"), 0xA0);
    EXPECT_EQ(str2byte("G0"), 0x00);  // no character is refused: the reader rejects the line
}

// A character that is no hex digit where a pair of the record stands fails the line as a
// wrong checksum, and its column is named; what stands behind the pairs is still ignored.
TEST(Srec, ACharacterThatIsNoHexDigitIsNamedByItsColumn) {
    struct Case {
        const char *line;
        uint16_t column;
        char character;
    } cases[] = {
        {"S2080010000102G304DD", 15, 'G'},
        {"S2080010000102030 DD", 18, ' '},
        {"S2g800100001020304DD", 3, 'g'},
        {"S2080010000102030\xC4"
         "DD",
         18, '\xC4'},
        {"S20800100001020304Dx", 20, 'x'},
        {"S2+", 3, '+'},
    };
    for (const Case &c : cases) {
        std::string line = std::string(c.line) + "\n";
        Read r = read_one(line);
        EXPECT_EQ(r.result, 0) << c.line;
        EXPECT_EQ(r.out, "\n\nERROR (checksum): " + line);
        char character = 0;
        EXPECT_EQ(srec_nonhex_column(&character), c.column) << c.line;
        EXPECT_EQ(character, c.character) << c.line;
    }
    char character = 0;
    EXPECT_EQ(read_one("S20800100001020304DC\n").result, 0);
    EXPECT_EQ(srec_nonhex_column(&character), 0) << "a wrong checksum of hex digits";
    EXPECT_EQ(read_one("S20800100001020304DDxyz\n").result, 1);
    EXPECT_EQ(srec_nonhex_column(&character), 0);
}

TEST(Srec, DosTextConventions) {
    // CR LF reads like LF; the printed line shows no carriage return.
    auto crlf = read_all("S5030003F9\r\nS20800100001020304DC\r\n", 2);
    EXPECT_EQ(crlf[0].result, 3);
    EXPECT_EQ(crlf[1].result, 0);
    EXPECT_EQ(crlf[1].out, "\n\nERROR (checksum): S20800100001020304DC\n");

    // Ctrl-Z ends the file where it stands, and stays the end.
    auto ctrlz = read_all("S5030003F9\n\x1AS5030003F9\n", 3);
    EXPECT_EQ(ctrlz[0].result, 3);
    EXPECT_EQ(ctrlz[1].result, 5);
    EXPECT_EQ(ctrlz[2].result, 5);

    // A last line without a line feed is a line; then the end, again and again.
    auto last = read_all("S5030003F9", 3);
    EXPECT_EQ(last[0].result, 3);
    EXPECT_EQ(last[1].result, 5);
    EXPECT_EQ(last[2].result, 5);

    EXPECT_EQ(read_one("").result, 5);
}

TEST(Srec, LongLinesAreSplitAfter1022Characters) {
    // 1022 characters are one line; the rest is the next line.
    std::string line = "S5030003F9" + std::string(1012, ' ') + "tail\n";
    auto reads = read_all(line, 3);
    EXPECT_EQ(reads[0].result, 3);
    EXPECT_EQ(reads[1].result, 0);
    EXPECT_EQ(reads[1].out, "\n\nERROR (no srec): tail\n");
    EXPECT_EQ(reads[2].result, 5);
}

TEST(Srec, DataStayValidUntilTheNextCall) {
    std::string copy = "S20800100001020304DD\nS30700100000AA55E9\n";
    FILE *fp = fmemopen(copy.data(), copy.size(), "r");
    uint32_t adr = 0;
    uint8_t *first = nullptr, *second = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(get_srec(fp, &adr, &first, &len), 1);
    EXPECT_EQ(first[0], 0x01);
    ASSERT_EQ(get_srec(fp, &adr, &second, &len), 1);
    EXPECT_EQ(second[0], 0xAA);
    fclose(fp);
}

}  // namespace
