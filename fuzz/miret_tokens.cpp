// A miret input file, read token by token and sent by the transfer loop of the loading
// sequence (transfer_file) over COM2 of the emulated PC in test mode, where the instrument's
// loader answers every request line at once, alternately accepting and refusing it. The
// loading sequence is compiled in here (its functions are its own), and the end of the
// program throws instead of exiting.
//
// Properties: every request line that goes out is "%R1Q,93:0", a token and CR, never longer
// than the request buffer allows; the tokens sent are the file's runs of characters other
// than white space, in order, up to its end or a Ctrl-Z, without those that cannot go out
// whole (longer than 1014 characters, or holding a zero byte); every request gets its reply
// and nothing is left waiting in the ring.
#define main miret_main
#include "miret.cpp"
#undef main

#include "fuzz_support.h"
#include "pc_test.h"

#include <string>
#include <vector>

namespace {

struct ProgramEnd {
    int code;
};

constexpr int COM = 2;

// The tokens that can go out whole, as the file holds them.
std::vector<std::string> tokens_of(const std::string &text)
{
    std::vector<std::string> tokens;
    auto space = [](char c) { return std::strchr(" \t\r\n\v\f", c) != nullptr && c != '\0'; };
    size_t i = 0;
    for (;;) {
        while (i < text.size() && space(text[i]))
            i++;
        if (i >= text.size() || text[i] == 0x1A)
            return tokens;
        size_t start = i;
        while (i < text.size() && !space(text[i]) && text[i] != 0x1A)
            i++;
        std::string token = text.substr(start, i - start);
        if (token.size() <= size_t(TOKEN_MAX) && token.find('\0') == std::string::npos)
            tokens.push_back(token);
    }
}

ScratchFile *input;

// What went out on the line, cut into request lines, and how many were answered.
struct Loader {
    std::string wire;
    std::vector<std::string> requests;
};
Loader loader;

// The loader answers each complete request line as soon as the PC waits for a reply.
void answer()
{
    loader.wire += pc_test_sent(COM);
    size_t cr;
    while ((cr = loader.wire.find('\r')) != std::string::npos) {
        const std::string line = loader.wire.substr(0, cr);
        loader.wire.erase(0, cr + 1);
        FUZZ_CHECK(line.size() <= size_t(REQUEST_SIZE - 1));
        loader.requests.push_back(line);
        pc_test_receive(COM, loader.requests.size() % 2 ? "%R1P,0,0:0\r" : "%R1P,0,0:1\r");
        pc_test_interrupts();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    end_program = [](int code) { throw ProgramEnd{code}; };
    static ScratchFile file("tokens.txt");
    input = &file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    input->write(text);

    pc_test_start(0x0400);
    FUZZ_CHECK(COM_Open(COM, 9600, 0x03) != 0);
    send_lf = 0;
    debug_mode = 0;
    loader = Loader{};
    pc_test_on_idle(answer);
    std::strcpy(request, "%R1Q,93:0,");

    int end_code = -1;
    try {
        transfer_file(input->path().c_str(), results[0]);
    } catch (const ProgramEnd &e) {
        end_code = e.code;
    }
    FUZZ_CHECK(end_code == -1);  // every request was answered in time

    // Nothing went out after the last complete line, and nothing waits for the program.
    answer();
    FUZZ_CHECK(loader.wire.empty());
    FUZZ_CHECK(COM_Count() == 0);
    pc_test_on_idle(nullptr);
    COM_Close();

    const std::vector<std::string> want = tokens_of(text);
    FUZZ_CHECK(loader.requests.size() == want.size());
    for (size_t i = 0; i < want.size(); i++)
        FUZZ_CHECK(loader.requests[i] == "%R1Q,93:0" + want[i]);
    return 0;
}
