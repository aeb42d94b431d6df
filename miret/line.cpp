// Line exchange.
#include "line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "comport.h"
#include "pc.h"

char reply[REPLY_SIZE];
int16_t send_lf;
uint16_t spin_index;
int16_t debug_mode;

namespace {

constexpr char spinner_frames[] = "-\\|/";
int32_t timeout_ms;
bool line_open;  // the last text printed did not end with a line break

void send_bytes(const char* text) {
    for (const char* p = text; *p; ++p) COM_PutChar(uint8_t(*p));
    COM_PutChar(0x0D);
    if (send_lf) COM_PutChar(0x0A);
}

// The fifth frame is the zero byte that ends the frame text. A terminal draws no cell for it,
// so there it is shown as a blank.
char spinner_frame(uint16_t index) {
    char frame = spinner_frames[index];
    if (frame == '\0' && isatty(STDOUT_FILENO)) frame = ' ';
    return frame;
}

}  // namespace

void LINE_Print(const char* format, ...) {
    // Formatted here first, so that the last character shows whether a line is left open.
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0 && std::size_t(n) < sizeof text) {
        std::fwrite(text, 1, std::size_t(n), stdout);  // a spinner frame may be a zero byte
        line_open = text[n - 1] != '\n';
    } else if (n > 0) {
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        line_open = true;
    }
    std::fflush(stdout);
}

bool LINE_LineOpen() {
    return line_open;
}

void LINE_SetTimeout(int32_t ms) {
    timeout_ms = ms;
}

void LINE_Send(const char* text) {
    if (debug_mode & 2) LINE_Print("\nOut :\t[%s/r]", text);
    send_bytes(text);
}

void LINE_SendSecret(const char* text) {
    if (debug_mode & 2) {
        char masked[REPLY_SIZE];
        std::size_t n = std::strlen(text);
        if (n >= sizeof masked) n = sizeof masked - 1;
        std::memset(masked, '*', n);
        masked[n] = '\0';
        LINE_Print("\nOut :\t[%s/r]", masked);
    }
    send_bytes(text);
}

uint8_t LINE_Receive(char* buffer, int16_t spinner, int16_t kbd_abort) {
    int16_t pos = 0;
    buffer[0] = '\0';
    int32_t start = pc_clock_ms();
    for (;;) {
        if (kbd_abort && pc_kbhit()) {
            buffer[pos] = '\0';
            return LINE_KEY;
        }
        // Checked on every round, so that a line that keeps sending without an end of line
        // cannot hold the wait either.
        if (timeout_ms > 0 && pc_clock_ms() - start >= timeout_ms) {
            buffer[0] = '\0';
            return LINE_TIMEOUT;
        }
        if (COM_Count() != 0) {
            char byte = char(COM_GetChar());
            buffer[pos] = byte;
            if (byte == 0x0A) break;
            if (byte == 0x0D) {
                if (!send_lf) break;
                continue;
            }
            // A line longer than the buffer keeps its first 511 characters; the rest is
            // dropped up to the end of the line.
            if (pos < REPLY_SIZE - 1) ++pos;
            continue;
        }
        spin_index = uint16_t(spin_index % 5);
        if (spinner) LINE_Print("\b%c", spinner_frame(spin_index));
        ++spin_index;
    }
    buffer[pos] = '\0';
    if (debug_mode & 2) LINE_Print("\nIN :\t[%s]", reply);
    return LINE_OK;
}

uint8_t LINE_Exchange(const char* text) {
    LINE_Send(text);
    return LINE_Receive(reply, 0, 0);
}

void LINE_Dump(const char* text) {
    LINE_Print("\nOut :\t[%s]\nIn :\t[", text);
    for (const char* p = reply; *p; ++p) LINE_Print("%c(%d),", *p, int(int8_t(*p)));
    LINE_Print("0]\n");
}
