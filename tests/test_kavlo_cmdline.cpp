// kavlo's options as ParameterCheck reads them (the program-level cases are in
// test_kavlo_cli.cpp).
#include "kavlo_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The starting values are ones no test expects back, so a number that ParameterCheck leaves
// unwritten fails the comparison instead of passing by chance.
struct Settings {
    int16_t result = -1;
    int16_t port = -99, delay = -99, append = -99, verify = -99;
    std::string driver;
    std::vector<std::string> files;
    std::string out;
};

// Takes the words by value because they are changed here: "kavlo" goes in front as argv[0]. The
// pointers are taken after that insertion, since inserting moves the strings and would leave
// earlier pointers dangling. The closing null pointer is not counted in argc, as for main.
Settings parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kavlo");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Settings s;
    // Both output arrays start with old text, so an expected empty driver or file list shows that
    // ParameterCheck cleared them itself.
    char driver[KAVLO_NAME_SIZE] = "stale";
    char files[KAVLO_FILE_SLOTS][KAVLO_NAME_SIZE] = {"stale", "stale", "stale", "stale", "stale"};
    testing::internal::CaptureStdout();
    s.result = ParameterCheck(static_cast<int>(words.size()), argv.data(), &s.port, &s.delay,
                              &s.append, &s.verify, driver, files);
    fflush(stdout);
    s.out = testing::internal::GetCapturedStdout();
    s.driver = driver;
    // Copying stops at the first empty slot. A name stored behind an empty one therefore does not
    // appear in Settings::files.
    for (int i = 0; i < KAVLO_FILE_SLOTS && files[i][0]; i++) s.files.push_back(files[i]);
    return s;
}

// Compared character for character with the captured output, so a change to the printed help must
// be made here too.
const std::string usage =
    "  Usage: KAVLO [/Pp] [/Sd] [/A] /Ddriver [../Ffile]\n"
    "   /Pn: Port= 1 or 2 (Default= 1)\n"
    "   /Sn: Speed: 0..15 (Default= 0)\n"
    "   /A: Append Files (without erase)\n"
    "   /V: Verify after programing\n"
    "   /Ddriver: driver to program and erase flash program\n"
    "   /Ffile: application (S-Record)-file\n";

TEST(ParameterCheck, DefaultsAndLettersInEitherCase) {
    Settings d = parse({"/Ddrv.s19"});
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.port, 1);
    EXPECT_EQ(d.delay, 0);
    EXPECT_EQ(d.append, 0);
    EXPECT_EQ(d.verify, 0);
    EXPECT_TRUE(d.files.empty());

    Settings s = parse({"/p2", "/s3", "/ddrv.s19", "/fapp.s19", "/a", "/v"});
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.delay, 3);
    EXPECT_EQ(s.append, 1);
    EXPECT_EQ(s.verify, 1);
    // Kept as typed: the run shows them upper-cased but opens them as given.
    EXPECT_EQ(s.driver, "drv.s19");
    EXPECT_EQ(s.files, std::vector<std::string>{"app.s19"});
}

TEST(ParameterCheck, NumbersAndRepeats) {
    // A number may follow a space or a sign, and text after it is ignored; with no digits it is 0.
    // Values outside int16_t are clamped, not wrapped: 65537 gives 32767, where wrapping would
    // give 1. In "/P2/S3" the second option is trailing text, so delay keeps its default.
    struct Case {
        std::vector<std::string> words;
        int16_t port, delay;
    } cases[] = {
        {{"/P2/S3"}, 2, 0},     {{"/P"}, 0, 0},          {{"/Pabc"}, 0, 0},
        {{"/P 2"}, 2, 0},       {{"/S-1"}, 1, -1},       {{"/S+7x"}, 1, 7},
        {{"/P1", "/P2"}, 2, 0}, {{"/P65537"}, 32767, 0}, {{"/S-99999"}, 1, -32768},
    };
    for (auto &c : cases) {
        auto words = c.words;
        // Without a driver the result would be 1, whatever the numbers.
        words.push_back("/Dd");
        Settings s = parse(words);
        EXPECT_EQ(s.result, 0) << c.words[0];
        EXPECT_EQ(s.port, c.port) << c.words[0];
        EXPECT_EQ(s.delay, c.delay) << c.words[0];
    }
    // A repeated /D replaces the earlier driver, while a repeated /F adds another entry, even for
    // the same name.
    Settings s = parse({"/Axyz", "/Vxyz", "/Da", "/Db", "/Fx", "/Fx"});
    EXPECT_EQ(s.append, 1);
    EXPECT_EQ(s.verify, 1);
    EXPECT_EQ(s.driver, "b");
    EXPECT_EQ(s.files, (std::vector<std::string>{"x", "x"}));
}

TEST(ParameterCheck, AnEmptyFileNameEndsTheList) {
    Settings s = parse({"/Fa.s19", "/F", "/Fb.s19", "/Dd"});
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.files, std::vector<std::string>{"a.s19"});
}

TEST(ParameterCheck, Refusals) {
    const std::string unknown = "\n  >>> ERROR: Unknown Parameter!\n\n" + usage;
    const std::string nodriver = "\n  >>> ERROR: No driver file found!\n\n" + usage;
    const std::string toolong = "\n  >>> ERROR: File name too long (max. 39 characters)!\n";
    const std::string toomany = "\n  >>> ERROR: Too many files (max. 4)!\n";
    const std::string name39(39, 'n'), name40(40, 'n');
    // A bare word prints the usage alone, and the two limit errors come without it. An empty /F
    // still counts towards the limit of four, as the last row shows.
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{}, nodriver},
        {{"/D"}, nodriver},
        {{"/Ddrv.s19", "app.s19"}, usage},
        {{"/X", "/Ddrv.s19"}, unknown},
        {{"/", "/Ddrv.s19"}, unknown},
        {{"/Ddrv.s19", "/Q"}, unknown},
        {{"/D" + name40}, toolong},
        {{"/Dd", "/F" + name40}, toolong},
        {{"/Dd", "/F1", "/F2", "/F3", "/F4", "/F5"}, toomany},
        {{"/Dd", "/F1", "/F", "/F3", "/F4", "/F5"}, toomany},
    };
    for (auto &c : cases) {
        Settings s = parse(c.words);
        EXPECT_EQ(s.result, 1) << testing::PrintToString(c.words);
        EXPECT_EQ(s.out, c.out) << testing::PrintToString(c.words);
    }
    // The longest names that fit, and four files, are accepted.
    Settings s = parse({"/D" + name39, "/F" + name39, "/F2", "/F3", "/F4"});
    EXPECT_EQ(s.result, 0) << s.out;
    EXPECT_EQ(s.driver, name39);
    EXPECT_EQ(s.files.size(), 4u);
}

TEST(ParameterCheck, WritesItsDefaultsWhateverItReturns) {
    // "/P2" is read before the refused word, so port keeps 2 although the result is 1; the others
    // hold their defaults.
    Settings s = parse({"/P2", "bad"});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.delay, 0);
    EXPECT_EQ(s.append, 0);
    EXPECT_EQ(s.driver, "");
    EXPECT_TRUE(s.files.empty());
}

}  // namespace
