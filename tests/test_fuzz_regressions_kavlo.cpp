// kavlo on the simulated board with the files that the S-record fuzz target found faults with.
#include "srec_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace child_process;
using namespace kavlo_test;

namespace {

class Regression : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(KAVLO_EXAMPLES "/flashdrv.s19", tmp.path("flashdrv.s19"));
    }

    // The run's output without the busy indicator (a character and a backspace each step)
    // and the elapsed time.
    Result kavlo(const std::vector<std::string> &args) {
        Result r = run(KAVLO_BIN, args,
                       {{"KAVLO_LPT1", "sim"},
                        {"KAVLO_SIM_FLASH", tmp.path("flash.bin")},
                        {"KAVLO_SIM_FAULT", ""}},
                       tmp.dir());
        std::string out;
        for (char c : r.out) {
            if (c == '\b' && !out.empty())
                out.pop_back();
            else
                out += c;
        }
        for (size_t at; (at = out.find(" Elapsed time ")) != std::string::npos;)
            out.erase(at, out.find('\n', at) - at);
        r.out = out;
        return r;
    }

    TempDir tmp;
};

// A file whose block lies outside the flash fails. The next file brings no data record, so
// its only block is empty, at the address the refused block had: it programs nothing and must
// not fail. Nor must a record of no bytes outside the flash.
TEST_F(Regression, AnEmptyBlockOutsideTheFlashProgramsNothing) {
    write_file(tmp.path("outside.s19"),
               srec_line('3', 0xFFFFFFF8, {1, 2, 3, 4}) + srec_line('7', 0, {}));
    write_file(tmp.path("header.s19"), srec_line('0', 0, {'H'}) + srec_line('8', 0, {}));
    write_file(tmp.path("empty.s19"), srec_line('2', 0x7FFFF0, {}) + srec_line('8', 0, {}));

    for (const std::string option : {"/A", "/V"}) {
        const std::string verify = option == "/V" ? " and verify" : "";
        Result r =
            kavlo({"/Dflashdrv.s19", "/Foutside.s19", "/Fheader.s19", "/Fempty.s19", option});
        const std::string files =
            "  Programing flash [OUTSIDE.S19]" + verify +
            "...aborted.\n\n  >>> ERROR: BGND-Error. Check connections and power!\n\n"
            "  Programing flash [HEADER.S19]" +
            verify +
            "...done.\n"
            "  Programing flash [EMPTY.S19]" +
            verify +
            "...done.\n"
            "Programer normal terminated.\n";
        ASSERT_GE(r.out.size(), files.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - files.size()), files) << option;
        EXPECT_EQ(r.code, 0) << option;
        EXPECT_EQ(read_file(tmp.path("flash.bin")), std::string(512 * 1024, '\xFF')) << option;
    }
}

}  // namespace
