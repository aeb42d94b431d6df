// What every fuzz target shares: a property check that stops like a crash, a scratch file of
// the process for the code that opens its input by name, and an input read as command-line
// words.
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

[[noreturn]] inline void fuzz_failed(const char *what, const char *file, int line) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n", file, line, what);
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
