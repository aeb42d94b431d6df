// The settings lookup: the variable before every file, MIRET_CONFIG as the only file, the first
// file of the list that exists, and the lines of a settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "miret_settings.h"

namespace {

// Checks a settings lookup against real files in a temporary folder made for each test. The
// fixture creates the folder, writes the settings files a test asks for and removes them again. A
// test lists those paths in a SettingPlaces and compares the value, source and error that come
// back. The variable's value is handed to the lookup as an argument, so the process environment
// needs no change. SettingsLines reuses the fixture for single-file texts, while SettingPlacesList
// needs no folder and checks only how the list of paths is built.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/miret-settings-XXXXXX";
        // mkdtemp replaces the X's in the buffer it is given, so templ holds the real folder name
        // only after this call.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the files have to go first.
        for (const std::string& f : written) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string file(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before a lookup reads it.
        std::ofstream(path) << text;
        written.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> written;
};

TEST_F(Settings, VariableComesFirstThenTheFirstFileThatExists) {
    std::string second = file("second.conf", "access = FROM/TWO\n");
    std::string third = file("third.conf", "access = FROM/3RD\n");
    SettingPlaces places{"", {dir + "/missing.conf", second, third}};

    SettingValue v = setting_lookup(places, "access", "MIRET_ACCESS", "ENV/VAL");
    EXPECT_EQ(v.value, "ENV/VAL");
    EXPECT_EQ(v.source, "MIRET_ACCESS");

    v = setting_lookup(places, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "FROM/TWO");
    EXPECT_EQ(v.source, second);
    EXPECT_EQ(v.error, "");

    // A file that exists without the key ends the search: the source says where to add it.
    std::string empty = file("empty.conf", "# nothing here\n");
    // second does hold the key, so a search that went on would return FROM/TWO instead of an empty
    // value.
    v = setting_lookup(SettingPlaces{"", {empty, second}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "");
    EXPECT_EQ(v.source, empty);

    // Finding no file in the list is no error, unlike a missing file named by MIRET_CONFIG.
    v = setting_lookup(SettingPlaces{"", {dir + "/missing.conf"}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "");
    EXPECT_EQ(v.source, "");
    EXPECT_EQ(v.error, "");
}

TEST_F(Settings, ConfigNamesTheOnlyFileAndMustExist) {
    std::string named = file("named.conf", "access=NAMED/01\n");
    std::string other = file("other.conf", "access = OTHER/1\n");
    SettingValue v = setting_lookup(SettingPlaces{named, {other}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "NAMED/01");
    EXPECT_EQ(v.source, named);

    std::string missing = dir + "/missing.conf";
    // other exists and has the key, yet its OTHER/1 must not stand in for the missing named file.
    v = setting_lookup(SettingPlaces{missing, {other}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "");
    EXPECT_EQ(v.error, "MIRET_CONFIG names " + missing + ": No such file or directory");
}

struct LineCase {
    std::string text;
    std::string value;
    friend std::ostream& operator<<(std::ostream& o, const LineCase& c) { return o << c.text; }
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from Settings.
class SettingsLines : public Settings, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SettingsLines, KeyEqualsValue) {
    std::string conf = file("lines.conf", GetParam().text);
    EXPECT_EQ(setting_lookup(SettingPlaces{conf, {}}, "access", "MIRET_ACCESS", "").value,
              GetParam().value);
}

// The cases cover blanks, tabs and a carriage return around key and value, a commented-out key, a
// longer key with the same beginning, a last line without newline, a repeated key where the first
// wins, and a key without an equals sign.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLines,
    ::testing::Values(LineCase{"access = QMX/TRN\n", "QMX/TRN"},
                      LineCase{"  access\t=\tQMX/TRN  \r\n", "QMX/TRN"},
                      LineCase{"# access = OLD/ONE\naccess = NEW/ONE\n", "NEW/ONE"},
                      LineCase{"\n\naccessor = NOT/THIS\naccess = THIS/ONE", "THIS/ONE"},
                      LineCase{"access = FIRST/1\naccess = SECOND/\n", "FIRST/1"},
                      LineCase{"access\n", ""}, LineCase{"", ""}));

TEST(SettingPlacesList, HomeFileBeforeTheSystemFileAndTheOnesBesideTheProgram) {
    SettingPlaces p = setting_places("/x/named.conf", "/home/tech");
    EXPECT_EQ(p.config, "/x/named.conf");
    // Fatal on a mismatch, because the indexing below needs all four entries.
    ASSERT_EQ(p.files.size(), 4u);
    EXPECT_EQ(p.files[0], "/home/tech/.config/miret/miret.conf");
    // The program's own folder, and the etc/ beside it (an install under any prefix).
    char exe[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string program(exe, std::size_t(n));
    // For a program /opt/m/bin/t the folder is /opt/m/bin, which gives /opt/m/etc/miret.conf and
    // /opt/m/bin/miret.conf.
    std::string folder = program.substr(0, program.rfind('/'));
    EXPECT_EQ(p.files[2], folder.substr(0, folder.rfind('/')) + "/etc/miret.conf");
    EXPECT_EQ(p.files[3], folder + "/miret.conf");
    EXPECT_EQ(setting_places("", "").files.size(), 3u);  // no HOME: no file of the user's
}

TEST_F(Settings, AFolderIsNoSettingsFileAndEveryPlaceTriedIsNamed) {
    std::string folder = dir + "/conf.d";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string later = file("later.conf", "access = LATER/1\n");
    SettingValue v = setting_lookup(SettingPlaces{folder, {later}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "");
    EXPECT_EQ(v.error, "MIRET_CONFIG names " + folder +
                           ", which is a folder: name the settings file itself (for example " +
                           folder + "/miret.conf)");

    // In the list a folder is passed over like a missing file.
    v = setting_lookup(SettingPlaces{"", {folder, later}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.value, "LATER/1");
    EXPECT_EQ(v.source, later);

    std::string missing = dir + "/missing.conf";
    v = setting_lookup(SettingPlaces{"", {missing, folder}}, "access", "MIRET_ACCESS", "");
    EXPECT_EQ(v.source, "");
    EXPECT_EQ(setting_tried(v), "the variable MIRET_ACCESS, then " + missing + ", then " + folder);
    v = setting_lookup(SettingPlaces{missing, {later}}, "access", "MIRET_ACCESS", "");
    // With a config file set, the list is not searched, so later is absent from the text.
    EXPECT_EQ(setting_tried(v), "the variable MIRET_ACCESS, then " + missing + " (MIRET_CONFIG)");
    // The folder is not in written, and left in place it would keep TearDown from removing dir.
    rmdir(folder.c_str());
}

}  // namespace
