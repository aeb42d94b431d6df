// kavlo-read's command line: the settings each accepted line gives, and the text of each
// refusal.
#include "read_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavlo_read;

namespace {

struct Parsed {
    bool accepted;
    Settings settings;
    std::string error;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kavlo-read");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p;
    p.accepted = parse_command_line(int(words.size()), argv.data(), p.settings, p.error);
    return p;
}

TEST(ReadCommandLine, AcceptedLinesGiveTheirSettings) {
    using Files = std::vector<std::string>;
    struct Case {
        std::vector<std::string> words;
        Mode mode;
        int port, speed;
        uint32_t start;
        uint64_t end;
        std::string output;
        Files files;
    } cases[] = {
        {{"-o", "b.s19"}, Mode::output, 1, 0, 0, 0x80000, "b.s19", {}},
        {{"--output=-", "-p", "2", "-s15"}, Mode::output, 2, 15, 0, 0x80000, "-", {}},
        {{"-r", "0x100:0x200", "-o", "x.bin"}, Mode::output, 1, 0, 0x100, 0x200, "x.bin", {}},
        {{"-r", "0:0x100000000", "-o", "all"}, Mode::output, 1, 0, 0, 0x100000000, "all", {}},
        {{"-c", "a.s19", "b.s19", "--port", "2"},
         Mode::compare,
         2,
         0,
         0,
         0x80000,
         "",
         Files{"a.s19", "b.s19"}},
        {{"a.s19", "-c", "b.s19"}, Mode::compare, 1, 0, 0, 0x80000, "", Files{"a.s19", "b.s19"}},
        // Behind -- every word is a file, one that looks like an option too.
        {{"-c", "a.s19", "--", "-b.s19", "c.s19"},
         Mode::compare,
         1,
         0,
         0,
         0x80000,
         "",
         Files{"a.s19", "-b.s19", "c.s19"}},
        {{"-i", "-s", "010"}, Mode::info, 1, 8, 0, 0x80000, "", {}},
        {{"--cables"}, Mode::cables, 1, 0, 0, 0x80000, "", {}},
        {{"--help", "-x"}, Mode::help, 1, 0, 0, 0x80000, "", {}},
        {{"-V"}, Mode::version, 1, 0, 0, 0x80000, "", {}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        ASSERT_TRUE(p.accepted) << testing::PrintToString(c.words) << ": " << p.error;
        const Settings &s = p.settings;
        EXPECT_EQ(int(s.mode), int(c.mode)) << testing::PrintToString(c.words);
        if (c.mode == Mode::help || c.mode == Mode::version) continue;
        EXPECT_EQ(s.port, c.port) << testing::PrintToString(c.words);
        EXPECT_EQ(s.speed, c.speed) << testing::PrintToString(c.words);
        EXPECT_EQ(s.start, c.start) << testing::PrintToString(c.words);
        EXPECT_EQ(s.end, c.end) << testing::PrintToString(c.words);
        EXPECT_EQ(s.output, c.output) << testing::PrintToString(c.words);
        EXPECT_EQ(s.compare_files, c.files) << testing::PrintToString(c.words);
    }
}

TEST(ReadCommandLine, RefusalsSayWhy) {
    const std::string range =
        "range must be START:END with START below END (END exclusive, at most 0x100000000), not ";
    const std::string one = "give exactly one of -o FILE, -c FILE..., -i and --cables";
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{}, one},
        {{"-o", "a", "-i"}, one},
        {{"-c", "a", "--cables"}, one},
        {{"-p", "3", "-i"}, "port must be 1 or 2, not '3'"},
        {{"-p", "0", "-i"}, "port must be 1 or 2, not '0'"},
        {{"-s", "16", "-i"}, "speed must be 0 to 15, not '16'"},
        {{"-s", "-1", "-i"}, "speed must be 0 to 15, not '-1'"},
        {{"-r", "0x200:0x100", "-o", "x"}, range + "'0x200:0x100'"},
        {{"-r", "5", "-o", "x"}, range + "'5'"},
        {{"-r", "0:0x100000001", "-o", "x"}, range + "'0:0x100000001'"},
        {{"-r", "0:16", "-i"}, "-r goes with -o only"},
        {{"-o", "a", "-o", "b"}, "only one output file"},
        {{"-o", ""}, "the output file name is empty"},
        {{"-i", "extra"}, "unexpected argument 'extra'"},
        {{"-i", "--", "extra"}, "unexpected argument 'extra'"},
        {{"-o"}, "option '-o' needs a value"},
        {{"--range"}, "option '--range' needs a value"},
        {{"-x"}, "unknown option '-x'"},
        {{"--bogus"}, "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_FALSE(p.accepted) << testing::PrintToString(c.words);
        EXPECT_EQ(p.error, c.error) << testing::PrintToString(c.words);
    }
}

}  // namespace
