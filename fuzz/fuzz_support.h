// What every fuzz target shares: a property check that stops like a crash, the inputs before
// the current one for a target with state, a scratch file of the process for the code that
// opens its input by name, and an input read as command-line words.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// A property of the code under test failed: say which, and abort so that libFuzzer keeps the
// input as a crash.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_failed(#cond, __FILE__, __LINE__))

// The inputs before the current one, for a target whose simulated hardware outlives an input,
// so that a failure may be the work of an input before it. When a property fails, the last
// kDepth of them are written beside libFuzzer's artifact, oldest first, as
// <artifact_prefix>before-1 to before-<n>, and the command that replays them with the failing
// input is printed. Only property failures write them; a crash leaves the artifact alone.
// libFuzzer runs some inputs twice (the second time to look for a leak): the history then
// holds the same input as the one before.
class InputHistory {
public:
    static constexpr size_t kDepth = 8;

    // libFuzzer's -artifact_prefix= from the command line, or the current directory.
    void start(int argc, char **argv) {
        const std::string option = "-artifact_prefix=";
        for (int i = 1; i < argc; i++) {
            std::string arg = argv[i];
            if (arg.rfind(option, 0) == 0) prefix_ = arg.substr(option.size());
        }
        if (argc > 0) program_ = argv[0];
        active() = this;
    }

    // The input about to run: the one before it joins the history.
    void next(const uint8_t *data, size_t size) {
        if (have_current_) {
            inputs_[(first_ + count_) % kDepth] = current_;
            if (count_ < kDepth)
                count_++;
            else
                first_ = (first_ + 1) % kDepth;
        }
        current_.assign(data, data + size);
        have_current_ = true;
    }

    // Writes the history; called by fuzz_failed.
    static void write_out() {
        InputHistory *h = active();
        if (!h || h->count_ == 0) return;
        std::string replay = h->program_;
        for (size_t k = 0; k < h->count_; k++) {
            const std::vector<uint8_t> &input = h->inputs_[(h->first_ + k) % kDepth];
            std::string path = h->prefix_ + "before-" + std::to_string(k + 1);
            std::FILE *f = std::fopen(path.c_str(), "wb");
            bool ok = f && std::fwrite(input.data(), 1, input.size(), f) == input.size();
            if (f && std::fclose(f) != 0) ok = false;
            if (!ok) {
                std::fprintf(stderr, "cannot write %s: the inputs before are lost\n", path.c_str());
                return;
            }
            replay += " " + path;
        }
        std::fprintf(stderr, "replay with the inputs before this one: %s <the crash file below>\n",
                     replay.c_str());
    }

private:
    static InputHistory *&active() {
        static InputHistory *history = nullptr;
        return history;
    }

    std::string prefix_;
    std::string program_ = "fuzz";
    std::vector<uint8_t> inputs_[kDepth];
    std::vector<uint8_t> current_;
    bool have_current_ = false;
    size_t first_ = 0;
    size_t count_ = 0;
};

[[noreturn]] inline void fuzz_failed(const char *what, const char *file, int line) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n", file, line, what);
    InputHistory::write_out();
    std::abort();
}

// A file in a directory of this process's own (under $TMPDIR), removed at exit.
class ScratchFile {
public:
    explicit ScratchFile(const char *name) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz.XXXXXX";
        if (!mkdtemp(templ.data())) fuzz_failed("mkdtemp for the scratch file", __FILE__, __LINE__);
        dir_ = templ;
        path_ = dir_ + "/" + name;
    }
    ~ScratchFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    const std::string &path() const { return path_; }

    void write(const std::string &bytes) const {
        std::FILE *f = std::fopen(path_.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
            std::fclose(f) != 0)
            fuzz_failed("writing the scratch file", __FILE__, __LINE__);
    }

private:
    std::string dir_;
    std::string path_;
};

// The input as the words of a command line: argv[0] the program's name, then the input's
// words, separated by zero bytes.
inline std::vector<std::string> words_of(const char *program, const uint8_t *data, size_t size) {
    std::vector<std::string> words{program};
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0) words.push_back(word);
    return words;
}
