// miret, the serial loader: command line, file check, connection check, loader start, rate
// change, erase, token transfer and the closing requests. The exit code tells where it stopped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comport.h"
#include "line.h"
#include "pc.h"
#include "pc_settings.h"

namespace {

constexpr int FILE_MAX = 10;
constexpr int NAME_SIZE = 256;
constexpr int REQUEST_SIZE = 1024;
constexpr int TOKEN_START = 9;
constexpr int TOKEN_MAX = REQUEST_SIZE - TOKEN_START - 1;  // 1014
constexpr int ACCESS_SIZE = 64;

// Exit code when a token gets no reply in time.
constexpr int EXIT_NO_REPLY = 8;

// Time limits for a reply, in milliseconds. MIRET_CHECK_TIMEOUT_MS and MIRET_REPLY_TIMEOUT_MS
// override the attempt limit and all later limits (tests use them to stay fast).
constexpr int32_t CHECK_LIMIT = 2000;
constexpr int32_t STAGE_LIMIT = 30000;
constexpr int32_t ERASE_LIMIT = 300000;
constexpr int32_t TOKEN_LIMIT = 30000;
constexpr int32_t END_LIMIT = 10000;

const char* const RULE = "--------------------------------------------------------\n";
const char* const NL_RULE = "\n--------------------------------------------------------\n";

int16_t com_port;
uint16_t com_baud;
uint16_t check_baud;
int16_t file_count;
char file_names[FILE_MAX][NAME_SIZE];
char access_string[ACCESS_SIZE];
char request[REQUEST_SIZE];

int32_t check_limit = CHECK_LIMIT;
int32_t reply_override;

int32_t limit(int32_t normal) { return reply_override > 0 ? reply_override : normal; }

int32_t env_ms(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// How the program ends. Only a fuzzing harness points it elsewhere, at a handler that throws,
// so that one process can go through many command lines.
void (*end_program)(int) = [](int code) { std::exit(code); };

[[noreturn]] void finish(int code)
{
    COM_Close();
    end_program(code);
    std::abort();
}

[[noreturn]] void usage()
{
    LINE_Print("\n\n\tusage : miret [/p1|2] [/b19600|38400] /ffile1[../ffile10]\n\n");
    finish(1);
}

// The decimal number at the start of text (optional sign, digits); false when there is none.
bool leading_number(const char* text, long& value)
{
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    value = std::strtol(text, nullptr, 10);
    return true;
}

// A number held at the ends of its field's range, so that a value beyond it never wraps onto
// a valid port or rate (/b84736 is not 19200, /p65538 is not port 2).
long clamp(long value, long low, long high)
{
    return value < low ? low : value > high ? high : value;
}

void parse_args(int argc, char** argv)
{
    file_count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '/' || std::strlen(arg) < 3)
            usage();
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
            if (leading_number(rest, value))
                com_baud = uint16_t(clamp(value, 0, UINT16_MAX));
            break;
        case 'F':
        case 'f':
            // A name that does not fit its 255 characters is a bad argument.
            if (std::strlen(rest) >= NAME_SIZE)
                usage();
            if (file_count < FILE_MAX) {
                std::strcpy(file_names[file_count], rest);
                ++file_count;
            }
            break;
        case 'd':
            debug_mode = int16_t(rest[0] - '0');
            break;
        default:
            usage();
        }
    }
}

void check_files()
{
    for (int i = 0; i < file_count; ++i) {
        std::FILE* f = std::fopen(file_names[i], "r");
        if (!f) {
            LINE_Print("Can't open File [%s]\n", file_names[i]);
            std::exit(4);
        }
        std::fclose(f);
    }
}

// The access string comes from the settings (MIRET_ACCESS or the settings file).
void load_access_string()
{
    std::string value = pc_setting("MIRET_ACCESS", "access");
    if (value.empty()) {
        LINE_Print("No access string: set MIRET_ACCESS or \"access = ...\" in miret.conf\n");
        std::exit(1);
    }
    if (value.size() >= ACCESS_SIZE) {
        LINE_Print("The access string is longer than %d characters\n", ACCESS_SIZE - 1);
        std::exit(1);
    }
    std::strcpy(access_string, value.c_str());
}

void print_banner()
{
    LINE_Print("\n--------------------------------------------------------\n");
    LINE_Print("Serial Loader (RM-A,RM-B,RM-C,RM-D,RM-E)\tVer.:1.1\n");
    LINE_Print("--------------------------------------------------------\n");
    LINE_Print("EndMark\t    :\t[CR/LF]\tParity\t:\t[EVEN]\nStopbit\t    :\t[1]\tBaud\t:\t[9600]\n");
    LINE_Print("Change Port :\tKey\t<1>\t=>\tPort 1\n\t\t\t<2>\t=>\tPort 2\n\t\t\t<3>\t=>\tPort 3\n");
    LINE_Print("Press <Key> for porttest, <space bar> for end\n");
    LINE_Print("--------------------------------------------------------\n");
}

int16_t check_transfer()
{
    LINE_Print("Check Transfer\tPort [%d], Baud[%d].....failed     ", com_port, check_baud);
    int16_t attempts = 12;
    LINE_SetTimeout(check_limit);
    do {
        if (COM_Open(com_port, check_baud, 0x1A) == 0)
            return 2;
        LINE_Send("c");
        LINE_Receive(reply, 1, 1);
        if (reply[0] == '?') {
            LINE_SendSecret(access_string);
            LINE_Receive(reply, 0, 1);
            if (reply[0] == '?')
                return int16_t(check_baud);
        }
        COM_Close();
        --attempts;
        if (pc_kbhit()) {
            int key = pc_getch();
            if (key == ' ')
                return 1;
            if (key >= '1' && key <= '3' && com_port != key - '0') {
                com_port = int16_t(key - '0');
                attempts = 12;
                LINE_Print("\b\b\b\b\b\b\b\b\b\b\bChange Transfermodi to\n\t\tPort [%d], Baud[%d].....failed     ",
                           com_port, check_baud);
            }
        }
    } while (attempts != 0);
    return 0;
}

// Position k of reply is x: the line has more than k characters and x at index k.
bool reply_at(std::size_t k, char x) { return std::strlen(reply) > k && reply[k] == x; }

void connect()
{
    pc_bios_serial_init(0, 0xFA);
    send_lf = 1;
    switch (check_transfer()) {
    case 0:
        LINE_Print("\nterminated\n");
        LINE_Print("%s", RULE);
        finish(3);
    case 1:
        LINE_Print("\nterminated by Keyboard\n");
        LINE_Print("%s", RULE);
        finish(3);
    case 2:
        LINE_Print("\nerror on comport\n");
        LINE_Print("%s", RULE);
        finish(3);
    default:
        break;
    }
    LINE_Print("\b\b\b\b\b\b\b\b\b\b\bOK                      \n");
    LINE_Print("%s", RULE);
    LINE_Print("Please do not interrupt from now on !!!!\n");
    LINE_Print("Starting loader \t\t: ");
}

void start_loader()
{
    LINE_Send("RLF");
    send_lf = 0;
    LINE_SetTimeout(limit(STAGE_LIMIT));
    if (LINE_Receive(reply, 0, 0) != LINE_OK || !reply_at(1, 'N')) {
        LINE_Print("ERROR\n");
        finish(7);
    }
    if (debug_mode & 1)
        LINE_Dump("RLF");
    COM_Close();
    LINE_Print("OK\n");
    pc_bios_serial_init(0, 0xE3);
    if (COM_Open(com_port, check_baud, 0x03) == 0)
        finish(2);
}

void change_rate()
{
    const char* text;
    const char* rate_request;
    switch (com_baud) {
    case 9600:
        return;
    case 19200:
        text = "Setting Baud to 19600\t\t: ";
        rate_request = "%R1Q,101:27";
        break;
    case 38400:
        text = "Setting Baud to 38400\t\t: ";
        rate_request = "%R1Q,101:13";
        break;
    default:
        COM_Close();
        usage();
    }
    LINE_Print("%s", text);
    LINE_Exchange(rate_request);
    if (!reply_at(7, '0')) {
        LINE_Print("ERROR\n");
        finish(1);
    }
    LINE_Print("OK\n");
    COM_Close();
    if (debug_mode & 1)
        LINE_Dump(rate_request);
    if (COM_Open(com_port, com_baud, 0x03) == 0)
        finish(2);
}

void prepare_and_erase()
{
    LINE_Exchange("%R1Q,90");
    if (debug_mode & 1)
        LINE_Dump("%R1Q,90");
    if (!reply_at(7, '0')) {
        COM_Close();
        LINE_Print("%s", NL_RULE);
        LINE_Print("Transfer error\nOut: [%s]\nIn [%s]\n", "%R1Q,90", reply);
        LINE_Print("Power Off and Start again");
        LINE_Print("%s", NL_RULE);
        finish(6);
    }
    LINE_Print("Erase Flash \t\t\t:  ");
    LINE_Send("%R1Q,92");
    LINE_SetTimeout(limit(ERASE_LIMIT));
    uint8_t result = LINE_Receive(reply, 1, 0);
    LINE_SetTimeout(limit(STAGE_LIMIT));
    if (result != LINE_OK || !reply_at(7, '0')) {
        LINE_Print("%s", NL_RULE);
        LINE_Print("Flash Erase Error [%s]\n", reply);
        LINE_Print("Power Off and Start again. If the Rude not starts you must\n");
        LINE_Print("load parallel. Sorry !!!");
        LINE_Print("%s", NL_RULE);
        finish(7);
    }
    if (debug_mode & 1)
        LINE_Dump("%R1Q,92");
    LINE_Print("\bOK\n");
    LINE_Print("%s", RULE);
}

enum class Token { none, ok, cut };

// The next whitespace-separated token of f into request from TOKEN_START on. Ctrl-Z ends the
// file, as in DOS text files. A token that cannot go out whole is read to its end and reported
// as cut: one of more than TOKEN_MAX characters, or one with a zero byte in it (the request
// line would end there). request then holds nothing of it worth sending.
Token read_token(std::FILE* f)
{
    int c;
    do {
        c = std::getc(f);
    } while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f');
    if (c == EOF || c == 0x1A)
        return Token::none;
    int n = 0;
    bool cut = false;
    while (c != EOF && c != 0x1A && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' &&
           c != '\f') {
        if (c == 0)
            cut = true;
        if (n < TOKEN_MAX)
            request[TOKEN_START + n++] = char(c);
        else
            cut = true;
        c = std::getc(f);
    }
    if (c == 0x1A)
        std::ungetc(c, f);
    request[TOKEN_START + n] = '\0';
    return cut ? Token::cut : Token::ok;
}

void transfer_file(const char* name)
{
    std::FILE* f = std::fopen(name, "r");
    if (!f) {
        LINE_Print("Can't open File [%s]\n", name);
        LINE_Print("\n-------------------------------- Not done.\n");
        return;
    }
    long line = 0;
    long not_ok = 0;
    LINE_Print("Transfering File [%s]\nLinenr.[%05ld], Not Ok [%05ld]", name, line, not_ok);
    LINE_SetTimeout(limit(TOKEN_LIMIT));
    for (;;) {
        Token token = read_token(f);
        if (token == Token::none)
            break;
        LINE_Print("\rLinenr.[%05ld], Not Ok [%05ld]", line, not_ok);
        ++line;
        if (token == Token::cut) {
            // Cut it would put a wrong record into the flash: it is not sent, and counts as
            // not accepted.
            ++not_ok;
            LINE_Print("\a");
            continue;
        }
        if (LINE_Exchange(request) == LINE_TIMEOUT) {
            std::fclose(f);
            LINE_Print("\nNo reply from the instrument to token %ld of File [%s]\n", line, name);
            LINE_Print("%s", RULE);
            finish(EXIT_NO_REPLY);
        }
        if (!reply_at(7, '0')) {
            ++not_ok;
            LINE_Print("\a");
        }
    }
    std::fclose(f);
    LINE_Print("\n---------------------------------- done.\n");
}

void transfer()
{
    std::strcpy(request, "%R1Q,93:0,");
    for (int i = 0; i < file_count; ++i)
        transfer_file(file_names[i]);
}

void end_requests()
{
    LINE_SetTimeout(limit(END_LIMIT));
    LINE_Exchange("%R1Q,91");
    LINE_Exchange("%R1Q,2");
    if (debug_mode & 1)
        LINE_Dump("%R1Q,2");
}

}  // namespace

int main(int argc, char** argv)
{
    com_port = 2;
    check_baud = 9600;
    com_baud = 9600;
    debug_mode = 0;
    spin_index = 0;

    parse_args(argc, argv);
    if (file_count == 0)
        usage();
    check_files();
    load_access_string();
    if (int32_t ms = env_ms("MIRET_CHECK_TIMEOUT_MS"); ms > 0)
        check_limit = ms;
    reply_override = env_ms("MIRET_REPLY_TIMEOUT_MS");

    // The machine first, then the port's close: atexit runs them in reverse, so every way out
    // (exit, Ctrl-C, a termination signal) closes the port before the machine goes down.
    pc_init();
    std::atexit(COM_Close);

    print_banner();
    connect();
    start_loader();
    change_rate();
    prepare_and_erase();
    transfer();
    end_requests();
    finish(0);
}
