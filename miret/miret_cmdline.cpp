// miret's command line and token reader.
//
//   /pn port, /bn rate (the decimal number at the start of the rest; none keeps the value),
//   /fname up to ten files (more are ignored), /dc debug mode (lower-case d only).
#include "miret_cmdline.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "line.h"

int16_t com_port;
uint16_t com_baud;
int16_t file_count;
char file_names[FILE_MAX][NAME_SIZE];

namespace {

// The decimal number at the start of text (optional sign, digits); false when there is none.
bool leading_number(const char* text, long& value) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    value = std::strtol(text, nullptr, 10);
    return true;
}

// A number held at the ends of its field's range, so that a value beyond it never wraps onto
// a valid port or rate (/b84736 is not 19200, /p65538 is not port 2).
long clamp(long value, long low, long high) {
    return value < low ? low : value > high ? high : value;
}

bool white(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

void usage() {
    LINE_Print("\n\n\tusage : miret [/p1|2] [/b19600|38400] /ffile1[../ffile10]\n\n");
    std::exit(1);
}

int16_t parse_args(int argc, char** argv) {
    file_count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '/' || std::strlen(arg) < 3) return 0;
        const char* rest = arg + 2;
        long value = 0;
        switch (arg[1]) {
            case 'P':
            case 'p':
                if (leading_number(rest, value))
                    com_port = int16_t(clamp(value, INT16_MIN, INT16_MAX));
                break;
            case 'B':
            case 'b':
                if (leading_number(rest, value)) com_baud = uint16_t(clamp(value, 0, UINT16_MAX));
                break;
            case 'F':
            case 'f':
                // A name that does not fit its 255 characters is a bad argument.
                if (std::strlen(rest) >= NAME_SIZE) return 0;
                if (file_count < FILE_MAX) {
                    std::strcpy(file_names[file_count], rest);
                    ++file_count;
                }
                break;
            case 'd':
                debug_mode = int16_t(rest[0] - '0');
                break;
            default:
                return 0;
        }
    }
    return 1;
}

int16_t read_token(std::FILE* f, char* token) {
    int c;
    do {
        c = std::getc(f);
    } while (white(c));
    if (c == EOF || c == 0x1A) return TOKEN_NONE;
    int n = 0;
    bool cut = false;
    while (c != EOF && c != 0x1A && !white(c)) {
        if (c == 0) cut = true;
        if (n < TOKEN_MAX)
            token[n++] = char(c);
        else
            cut = true;
        c = std::getc(f);
    }
    if (c == 0x1A) std::ungetc(c, f);
    token[n] = '\0';
    return cut ? TOKEN_CUT : TOKEN_OK;
}
