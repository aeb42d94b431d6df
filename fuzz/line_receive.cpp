// A byte stream of replies through LINE_Receive, over COM2 of the tests' PC (pc_test.h).
// The stream arrives in chunks, one each time the program finds the ring empty; when it is
// used up, a key press (or the time limit) ends the last wait. Each input runs twice: with
// send_lf set (lines end at LF, CR dropped) and without (lines end at CR or LF).
//
// Input: byte 0 holds the mode (bit 0 a key ends the last wait, else the time limit; bit 1 the
// spinner; bit 2 seven data bits; bit 3 the trace), byte 1 the chunk size (0: the whole
// stream at once), the rest is the stream.
//
// Properties: the ring's count never exceeds 2048, and no byte is lost: the bytes that find the
// ring full wait in the UART until the program has made room; `reply` is always terminated inside
// its 512 bytes and holds exactly the line that the received bytes make (its first 511 characters),
// or what came before the key; the result is 0 for every line, 0xFE at the key, 0xFD at the time
// limit (with `reply` empty); nothing is left waiting.
#include "comport.h"
#include "line.h"
#include "pc.h"
#include "pc_test.h"

#include "fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int COM = 2;
constexpr uint16_t RING_SIZE = 2048;

struct Feed {
    std::string stream;
    size_t chunk = 0;
    size_t pos = 0;    // bytes of the stream put on the line so far
    bool key = false;  // end the last wait with a key
    bool pressed = false;
    bool seven_bits = false;
    bool busy = false;  // inside the idle hook
    size_t held = 0;    // bytes of the last chunk not yet in the ring
};
Feed feed;

void next_chunk() {
    if (feed.busy) return;  // COM_Count() below halts when the ring is empty
    feed.busy = true;
    // First the bytes that waited in the UART while the ring was full.
    pc_test_interrupts();
    const uint16_t waiting = COM_Count();
    FUZZ_CHECK(waiting <= RING_SIZE);
    if (waiting > 0) {
        FUZZ_CHECK(feed.held > 0);
        feed.held -= std::min<size_t>(feed.held, waiting);
    } else if (feed.pos < feed.stream.size()) {
        FUZZ_CHECK(feed.held == 0);
        std::string chunk = feed.stream.substr(feed.pos, feed.chunk);
        feed.pos += chunk.size();
        pc_test_receive(COM, chunk);
        pc_test_interrupts();
        const uint16_t after = COM_Count();
        FUZZ_CHECK(after == std::min<size_t>(chunk.size(), RING_SIZE));
        feed.held = chunk.size() - after;
    } else if (feed.key && !feed.pressed) {
        pc_test_press("k");
        feed.pressed = true;
    }
    feed.busy = false;
}

struct Line {
    uint8_t result;
    std::string text;
};

// The lines that the received bytes make, and the last wait.
std::vector<Line> lines_of(const std::string &bytes, bool lf, bool key) {
    std::vector<Line> lines;
    std::string text;
    for (char b : bytes) {
        if (b == '\n' || (b == '\r' && !lf)) {
            lines.push_back({LINE_OK, text});
            text.clear();
        } else if (b != '\r' && text.size() < size_t(REPLY_SIZE - 1)) {
            text += b;
        }
    }
    lines.push_back(key ? Line{LINE_KEY, text} : Line{LINE_TIMEOUT, ""});
    return lines;
}

void run(const uint8_t *data, size_t size, int16_t lf) {
    const uint8_t mode = data[0];
    feed = Feed{};
    feed.stream.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    feed.chunk = data[1] == 0 ? feed.stream.size() + 1 : size_t(data[1]) * data[1] / 8 + 1;
    feed.key = mode & 1;
    feed.seven_bits = mode & 4;
    const int16_t spinner = (mode & 2) ? 1 : 0;

    pc_test_start(0x0400);
    FUZZ_CHECK(COM_Open(COM, 9600, feed.seven_bits ? 0x1A : 0x03) != 0);
    send_lf = lf;
    debug_mode = (mode & 8) ? 2 : 0;
    spin_index = 0;
    // The test clock ticks once a round of the wait: a limit of more rounds than the whole
    // stream can take is reached only once it is used up.
    const size_t chunks = (feed.stream.size() + feed.chunk - 1) / feed.chunk;
    // Each time the ring has been full costs one more empty round.
    LINE_SetTimeout(
        feed.key ? 0 : int32_t(feed.stream.size() + chunks + feed.stream.size() / RING_SIZE + 8));
    pc_test_on_idle(next_chunk);

    std::vector<Line> got;
    for (;;) {
        FUZZ_CHECK(got.size() <= feed.stream.size() + 1);
        std::memset(reply, 0x5A, sizeof reply);
        const uint8_t rc = LINE_Receive(reply, spinner, feed.key);
        FUZZ_CHECK(std::memchr(reply, '\0', REPLY_SIZE) != nullptr);
        got.push_back({rc, std::string(reply, REPLY_SIZE)});
        FUZZ_CHECK(COM_Count() <= RING_SIZE);
        if (rc != LINE_OK) break;
    }
    if (got.back().result == LINE_KEY) FUZZ_CHECK(pc_kbhit() && pc_getch() == 'k');
    FUZZ_CHECK(feed.pos == feed.stream.size());
    FUZZ_CHECK(feed.held == 0);
    FUZZ_CHECK(COM_Count() == 0);
    pc_test_on_idle(nullptr);
    LINE_SetTimeout(0);
    COM_Close();

    // Each reply holds its line's bytes (zero bytes included) and the zero behind them.
    std::string received = feed.stream;
    if (feed.seven_bits)
        for (char &b : received) b = char(b & 0x7F);
    std::vector<Line> want = lines_of(received, lf != 0, feed.key);
    FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < want.size(); i++) {
        FUZZ_CHECK(got[i].result == want[i].result);
        const std::string &text = want[i].text;
        FUZZ_CHECK(got[i].text.compare(0, text.size(), text) == 0);
        FUZZ_CHECK(got[i].text[text.size()] == '\0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    run(data, size, 1);
    run(data, size, 0);
    return 0;
}
