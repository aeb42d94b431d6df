// The files that the token fuzz target found faults with: read by the token reader, and sent by
// miret to miret-sim, where only whole tokens reach the flash and each cut one rings the bell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "miret_cmdline.h"
#include "miret_run.h"

namespace {

struct TokenCase {
    const char* name;
    std::string file;
    std::vector<std::string> sent;  // tokens that go out
    long cut;                       // tokens that cannot go out whole
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class TokenFiles : public testing::TestWithParam<TokenCase> {
protected:
    TempDir dir{"miret-test"};
};

TEST_P(TokenFiles, ReaderGivesOnlyWholeTokens) {
    const TokenCase& c = GetParam();
    std::FILE* f = std::fopen(dir.write("tokens.txt", c.file).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<char> buffer(TOKEN_MAX + 1 + 8, 'G');
    std::vector<std::string> whole;
    long cut = 0;
    for (int16_t kind; (kind = read_token(f, buffer.data())) != TOKEN_NONE;) {
        ASSERT_TRUE(kind == TOKEN_OK || kind == TOKEN_CUT);
        ASSERT_TRUE(std::all_of(buffer.begin() + TOKEN_MAX + 1, buffer.end(),
                                [](char b) { return b == 'G'; }));
        if (kind == TOKEN_OK)
            whole.emplace_back(buffer.data());
        else
            ++cut;
    }
    std::fclose(f);
    EXPECT_EQ(whole, c.sent);
    EXPECT_EQ(cut, c.cut);
}

TEST_P(TokenFiles, LoadSendsOnlyWholeTokens) {
    const TokenCase& c = GetParam();
    std::string tokens = dir.write("tokens.txt", c.file);
    Sim sim({"--tokens", dir.dir() + "/flash.tok"});
    Result r = run_program(MIRET_BIN, {"/f" + tokens}, {{"MIRET_COM2", sim.slave()}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(sim.wait(), 0);
    std::string flash;
    for (const std::string& t : c.sent) flash += t + "\n";
    EXPECT_EQ(dir.read("flash.tok"), flash);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\a'), c.cut);
    EXPECT_NE(r.out.find("---------------------------------- done.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TokenFiles,
    testing::Values(
        // A zero byte would end the request line inside the token.
        TokenCase{"ZeroByte", std::string("S1\0x S2\n", 8), {"S2"}, 1},
        TokenCase{"LongestAndTooLong",
                  std::string(1014, 'x') + " " + std::string(1015, 'y') + "\nz\n",
                  {std::string(1014, 'x'), "z"},
                  1}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
