// A miret input file, read token by token with read_token as the transfer reads it.
//
// Properties: the tokens read are the file's runs of characters other than white space, in
// order, up to its end or a Ctrl-Z; those that cannot go out whole (longer than 1014
// characters, or holding a zero byte) are reported as cut, every other one comes back whole;
// nothing is written beyond the token buffer, and it is always terminated.
#include "miret_cmdline.h"

#include "fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Token {
    int16_t kind;
    std::string text;  // for TOKEN_OK
};

// The tokens as the file holds them.
std::vector<Token> tokens_of(const std::string &text) {
    std::vector<Token> tokens;
    auto space = [](char c) { return std::strchr(" \t\r\n\v\f", c) != nullptr && c != '\0'; };
    size_t i = 0;
    for (;;) {
        while (i < text.size() && space(text[i])) i++;
        if (i >= text.size() || text[i] == 0x1A) return tokens;
        size_t start = i;
        while (i < text.size() && !space(text[i]) && text[i] != 0x1A) i++;
        std::string token = text.substr(start, i - start);
        if (token.size() <= size_t(TOKEN_MAX) && token.find('\0') == std::string::npos)
            tokens.push_back({TOKEN_OK, token});
        else
            tokens.push_back({TOKEN_CUT, {}});
    }
}

ScratchFile *input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static ScratchFile file("tokens.txt");
    input = &file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    input->write(text);
    std::FILE *f = std::fopen(input->path().c_str(), "r");
    FUZZ_CHECK(f != nullptr);

    // The buffer with a guard behind it, which no token may reach.
    static char buffer[TOKEN_MAX + 1 + 16];
    std::vector<Token> got;
    for (;;) {
        std::memset(buffer, 0x5A, sizeof buffer);
        const int16_t kind = read_token(f, buffer);
        for (size_t i = TOKEN_MAX + 1; i < sizeof buffer; i++) FUZZ_CHECK(buffer[i] == 0x5A);
        if (kind == TOKEN_NONE) break;
        FUZZ_CHECK(kind == TOKEN_OK || kind == TOKEN_CUT);
        FUZZ_CHECK(std::memchr(buffer, '\0', TOKEN_MAX + 1) != nullptr);
        got.push_back({kind, kind == TOKEN_OK ? std::string(buffer) : std::string()});
        FUZZ_CHECK(got.size() <= size);
    }
    std::fclose(f);

    const std::vector<Token> want = tokens_of(text);
    FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < want.size(); i++)
        FUZZ_CHECK(got[i].kind == want[i].kind && got[i].text == want[i].text);
    return 0;
}
