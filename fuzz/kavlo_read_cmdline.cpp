// kavlo-read's command line: the input is the words behind the program's name, separated by
// zero bytes, read by parse_command_line.
//
// Properties: a refusal gives one of the usage errors' texts; an acceptance gives exactly
// one mode, the port 1 or 2, the speed 0 to 15, a range with START below END and END at most
// 0x100000000, left at the flash (0:0x80000) except for -o; an output name (not empty) with -o
// alone, files to compare with -c alone, each a word of the input; the same words read again
// give the same answer.
#include "read_cmdline.h"

#include "fuzz_support.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Answer {
    bool accepted;
    kavlo_read::Settings settings;
    std::string error;
};

Answer parse(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Answer a;
    a.accepted = kavlo_read::parse_command_line(static_cast<int>(words.size()), argv.data(),
                                                a.settings, a.error);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using kavlo_read::Mode;
    const std::vector<std::string> words = words_of("kavlo-read", data, size);
    const Answer a = parse(words);
    const Answer again = parse(words);
    FUZZ_CHECK(a.accepted == again.accepted && a.error == again.error);
    if (!a.accepted) {
        static const char *const kErrors[] = {
            "port must be 1 or 2, not '",
            "speed must be 0 to 15, not '",
            "range must be START:END with START below END",
            "only one output file",
            "the output file name is empty",
            "unexpected argument '",
            "option '",
            "unknown option '",
            "give exactly one of -o FILE, -c FILE..., -i and --cables",
            "-r goes with -o only"};
        FUZZ_CHECK(std::any_of(std::begin(kErrors), std::end(kErrors),
                               [&](const char *e) { return a.error.rfind(e, 0) == 0; }));
        return 0;
    }
    const kavlo_read::Settings &s = a.settings;
    FUZZ_CHECK(s.mode == again.settings.mode && s.output == again.settings.output &&
               s.compare_files == again.settings.compare_files);
    FUZZ_CHECK(s.mode != Mode::none);
    if (s.mode == Mode::help || s.mode == Mode::version) return 0;
    FUZZ_CHECK(s.port == 1 || s.port == 2);
    FUZZ_CHECK(s.speed >= 0 && s.speed <= 15);
    FUZZ_CHECK(s.start < s.end && s.end <= 0x100000000ull);
    if (s.mode != Mode::output) FUZZ_CHECK(s.start == 0 && s.end == 0x80000);
    FUZZ_CHECK((s.mode == Mode::output) == !s.output.empty());
    FUZZ_CHECK((s.mode == Mode::compare) == !s.compare_files.empty());
    auto is_word = [&](const std::string &name) {
        return std::any_of(words.begin() + 1, words.end(), [&](const std::string &w) {
            return w == name || w.find(name) != std::string::npos;
        });
    };
    if (s.mode == Mode::output) FUZZ_CHECK(is_word(s.output));
    for (const std::string &f : s.compare_files) FUZZ_CHECK(is_word(f));
    return 0;
}
