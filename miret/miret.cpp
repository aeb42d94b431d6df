// miret, the serial loader: command line, file check, connection check, loader start, rate
// change, erase, token transfer and the closing requests. The exit code tells where it stopped.
//
// The top of miret/: it uses the command line and token reader (miret_cmdline.h), the line
// exchange (line.h), the port driver (comport.h) for the port's state, the platform (pc.h) for
// the machine's start, clock and keys, and the settings files (miret_settings.h); nothing uses
// it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "comport.h"
#include "line.h"
#include "miret_cmdline.h"
#include "pc.h"
#include "miret_settings.h"

namespace {

constexpr int REQUEST_SIZE = 1024;
constexpr int TOKEN_START = 9;
static_assert(TOKEN_MAX == REQUEST_SIZE - TOKEN_START - 1);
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

uint16_t check_baud;
char access_string[ACCESS_SIZE];
std::string access_source;  // where the access string came from
int probes_answered;        // attempts of the connection check that got past the probe
char request[REQUEST_SIZE];

// What the run is doing, for the message after a signal.
enum class Stage { check, loader, erase, transfer, end, done };
Stage stage = Stage::check;
const char* current_file;
long current_token;  // number of the token on its way, from 1
bool rate_sent;      // the rate change went out: the instrument may be at com_baud

// Per file: tokens sent, tokens not accepted, and whether the file was done to its end.
struct FileResult {
    long tokens;
    long not_ok;
    bool done;
};
FileResult results[FILE_MAX];

int32_t check_limit = CHECK_LIMIT;
int32_t reply_override;

int32_t limit(int32_t normal) {
    return reply_override > 0 ? reply_override : normal;
}

// Everything miret takes from the environment, read once at the start and passed down: the
// devices to the emulated PC, the settings' places to the access string's lookup, the time
// limits to the sequence.
struct Environment {
    pc_serial_devices com;  // MIRET_COM1 .. MIRET_COM4
    std::string access;     // MIRET_ACCESS
    std::string config;     // MIRET_CONFIG
    std::string home;       // HOME
    std::string lock_dir;   // MIRET_LOCK_DIR: the folder of the UUCP lock files
    int32_t check_ms = 0;   // MIRET_CHECK_TIMEOUT_MS
    int32_t reply_ms = 0;   // MIRET_REPLY_TIMEOUT_MS
};

Environment read_environment() {
    auto value = [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
    Environment env;
    for (int i = 0; i < 4; ++i) env.com[i] = value("MIRET_COM" + std::to_string(i + 1));
    env.access = value("MIRET_ACCESS");
    env.config = value("MIRET_CONFIG");
    env.home = value("HOME");
    env.lock_dir = value("MIRET_LOCK_DIR");
    env.check_ms = std::atoi(value("MIRET_CHECK_TIMEOUT_MS").c_str());
    env.reply_ms = std::atoi(value("MIRET_REPLY_TIMEOUT_MS").c_str());
    return env;
}

[[noreturn]] void finish(int code) {
    COM_Close();
    std::exit(code);
}

// A file opens and can be read as a file: a directory opens for reading on Linux but yields
// nothing, and a file whose first read fails would fail in the transfer. On failure `why` holds
// the system's reason.
bool readable(const char* name, int& why) {
    std::FILE* f = std::fopen(name, "r");
    if (!f) {
        why = errno;
        return false;
    }
    struct stat st {};
    bool ok = true;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        why = EISDIR;
        ok = false;
    } else if (S_ISREG(st.st_mode)) {
        // Only a regular file is read ahead: a pipe's bytes belong to the transfer.
        errno = 0;
        (void)std::getc(f);
        if (std::ferror(f)) {
            why = errno;
            ok = false;
        }
    }
    std::fclose(f);
    return ok;
}

// A regular file without a single token: the load goes on, but the instrument is erased and
// gets nothing from it.
bool holds_no_tokens(const char* name) {
    struct stat st {};
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // a pipe is not read ahead
    std::FILE* f = std::fopen(name, "r");
    if (!f) return false;
    static char token[TOKEN_MAX + 1];
    bool none = read_token(f, token) == TOKEN_NONE && !std::ferror(f);
    std::fclose(f);
    return none;
}

void check_files() {
    for (int i = 0; i < file_count; ++i) {
        int why = 0;
        if (!readable(file_names[i], why)) {
            LINE_Print("Can't open File [%s]\n", file_names[i]);
            std::fprintf(stderr, "miret: %s: %s\n", file_names[i], std::strerror(why));
            std::exit(4);
        }
    }
}

// After the file check and the settings, before anything is sent.
void report_files_without_tokens() {
    for (int i = 0; i < file_count; ++i)
        if (holds_no_tokens(file_names[i]))
            std::fprintf(stderr,
                         "miret: %s holds no tokens: the instrument's flash will be erased and "
                         "nothing loaded from this file\n",
                         file_names[i]);
}

// Up to ten /f files are loaded; the words of the later ones (all valid options, or parse_args
// would have refused them) are named once.
void report_ignored_files(int argc, char** argv) {
    std::string ignored;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if ((argv[i][1] != 'f' && argv[i][1] != 'F') || ++files <= FILE_MAX) continue;
        ignored += std::string(ignored.empty() ? "" : ", ") + (argv[i] + 2);
    }
    if (!ignored.empty())
        std::fprintf(stderr, "miret: only ten files are loaded; ignored: %s\n", ignored.c_str());
}

// The access string comes from the settings: MIRET_ACCESS, or the first settings file found.
void load_access_string(const Environment& env) {
    SettingValue setting =
        setting_lookup(setting_places(env.config, env.home), "access", "MIRET_ACCESS", env.access);
    if (!setting.error.empty()) {
        std::fprintf(stderr, "miret: %s\n", setting.error.c_str());
        std::exit(1);
    }
    if (setting.value.empty()) {
        if (setting.source.empty())
            std::fprintf(stderr,
                         "miret: no access string: set MIRET_ACCESS, or write \"access = ...\" "
                         "into ~/.config/miret/miret.conf (looked at %s)\n",
                         setting_tried(setting).c_str());
        else
            std::fprintf(stderr,
                         "miret: no access string in %s: add a line \"access = ...\" or set "
                         "MIRET_ACCESS (looked at %s)\n",
                         setting.source.c_str(), setting_tried(setting).c_str());
        std::exit(1);
    }
    if (setting.value.size() >= ACCESS_SIZE) {
        std::fprintf(stderr, "miret: the access string from %s is longer than %d characters\n",
                     setting.source.c_str(), ACCESS_SIZE - 1);
        std::exit(1);
    }
    std::strcpy(access_string, setting.value.c_str());
    access_source = setting.source;
}

void print_banner() {
    LINE_Print("\n--------------------------------------------------------\n");
    LINE_Print("Serial Loader (RM-A,RM-B,RM-C,RM-D,RM-E)\tVer.:1.1\n");
    LINE_Print("--------------------------------------------------------\n");
    LINE_Print(
        "EndMark\t    :\t[CR/LF]\tParity\t:\t[EVEN]\nStopbit\t    :\t[1]\tBaud\t:\t[9600]\n");
    LINE_Print(
        "Change Port :\tKey\t<1>\t=>\tPort 1\n\t\t\t<2>\t=>\tPort 2\n\t\t\t<3>\t=>\tPort 3\n");
    LINE_Print("Press <Key> for porttest, <space bar> for end\n");
    LINE_Print("--------------------------------------------------------\n");
}

int16_t check_transfer() {
    LINE_Print("Check Transfer\tPort [%d], Baud[%d].....failed     ", com_port, check_baud);
    int16_t attempts = 12;
    probes_answered = 0;
    LINE_SetTimeout(check_limit);
    do {
        if (COM_Open(com_port, check_baud, 0x1A) == 0) return 2;
        LINE_Send("c");
        LINE_Receive(reply, 1, 1);
        if (reply[0] == '?') {
            ++probes_answered;
            LINE_SendSecret(access_string);
            LINE_Receive(reply, 0, 1);
            if (reply[0] == '?') return int16_t(check_baud);
        }
        COM_Close();
        --attempts;
        if (pc_kbhit()) {
            int key = pc_getch();
            if (key == ' ') return 1;
            if (key >= '1' && key <= '3' && com_port != key - '0') {
                com_port = int16_t(key - '0');
                attempts = 12;
                LINE_Print(
                    "\b\b\b\b\b\b\b\b\b\b\bChange Transfermodi to\n\t\tPort [%d], "
                    "Baud[%d].....failed     ",
                    com_port, check_baud);
            }
        }
    } while (attempts != 0);
    return 0;
}

// A bound in words: whole seconds, or milliseconds when it is none.
std::string bound_text(int32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// An exchange that ended because no reply came within its bound: on standard error, after
// the outcome's own text on standard output.
void report_no_reply(const char* request, const char* what, int32_t ms) {
    std::fprintf(stderr, "miret: no reply from the instrument to %s (%s) within %s\n", request,
                 what, bound_text(ms).c_str());
}

// Position k of reply is x: the line has more than k characters and x at index k.
bool reply_at(std::size_t k, char x) {
    return std::strlen(reply) > k && reply[k] == x;
}

// Why the port did not open, on standard error after the texts of the outcome: the device's
// failure as the machine saw it, a port number outside the table, or COM1/COM2 beyond the
// ports whose device exists.
void explain_port() {
    if (std::string failure = pc_port_failure(com_port); !failure.empty()) {
        std::fprintf(stderr, "miret: %s\n", failure.c_str());
        return;
    }
    auto exists = [](int com) {
        struct stat st {};
        return stat(pc_serial_device(com).c_str(), &st) == 0;
    };
    if (com_port < 1 || com_port > 4) {
        std::string list;
        for (int com = 1; com <= 4; ++com)
            list += std::string(com > 1 ? ", " : "") + "/p" + std::to_string(com) + " " +
                    pc_serial_device(com) + (exists(com) ? "" : " (missing)");
        std::fprintf(stderr, "miret: there is no port %d; the ports are %s\n", com_port,
                     list.c_str());
        return;
    }
    int16_t equipment = int16_t(((pc_equipment() & 0x0E00) >> 9) + 1);
    if (com_port <= 2 && equipment < com_port)
        std::fprintf(stderr,
                     "miret: COM%d (%s) is not there: no serial device was found; set "
                     "MIRET_COM%d to the device\n",
                     com_port, pc_serial_device(com_port).c_str(), com_port);
}

void connect() {
    pc_bios_serial_init(0, 0xFA);
    send_lf = 1;
    switch (check_transfer()) {
        case 0:
            LINE_Print("\nterminated\n");
            LINE_Print("%s", RULE);
            if (probes_answered > 0)
                std::fprintf(
                    stderr,
                    "miret: the instrument answered %d of the probes but never the access string; "
                    "it was taken from %s: check it there\n",
                    probes_answered,
                    access_source == "MIRET_ACCESS" ? "the variable MIRET_ACCESS"
                                                    : access_source.c_str());
            else
                std::fprintf(stderr,
                             "miret: no answer from the instrument on COM%d (%s) at %d baud: "
                             "check the cable, the instrument's power and the port (/p1 or /p2, "
                             "MIRET_COM%d)\n",
                             com_port, pc_serial_device(com_port).c_str(), check_baud, com_port);
            finish(3);
        case 1:
            LINE_Print("\nterminated by Keyboard\n");
            LINE_Print("%s", RULE);
            finish(3);
        case 2:
            LINE_Print("\nerror on comport\n");
            LINE_Print("%s", RULE);
            explain_port();
            finish(3);
        default:
            break;
    }
    LINE_Print("\b\b\b\b\b\b\b\b\b\b\bOK                      \n");
    LINE_Print("%s", RULE);
    LINE_Print("Please do not interrupt from now on !!!!\n");
    LINE_Print("Starting loader \t\t: ");
}

void start_loader() {
    stage = Stage::loader;
    LINE_Send("RLF");
    send_lf = 0;
    LINE_SetTimeout(limit(STAGE_LIMIT));
    uint8_t result = LINE_Receive(reply, 0, 0);
    if (result != LINE_OK || !reply_at(1, 'N')) {
        LINE_Print("ERROR\n");
        if (result == LINE_TIMEOUT) report_no_reply("RLF", "the loader start", limit(STAGE_LIMIT));
        finish(7);
    }
    if (debug_mode & 1) LINE_Dump("RLF");
    COM_Close();
    LINE_Print("OK\n");
    pc_bios_serial_init(0, 0xE3);
    if (COM_Open(com_port, check_baud, 0x03) == 0) {
        explain_port();  // the outcome itself prints nothing
        finish(2);
    }
}

void change_rate() {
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
    rate_sent = true;
    uint8_t result = LINE_Exchange(rate_request);
    if (!reply_at(7, '0')) {
        LINE_Print("ERROR\n");
        if (result == LINE_TIMEOUT)
            report_no_reply(rate_request, "the rate change", limit(STAGE_LIMIT));
        finish(1);
    }
    LINE_Print("OK\n");
    COM_Close();
    if (debug_mode & 1) LINE_Dump(rate_request);
    if (COM_Open(com_port, com_baud, 0x03) == 0) {
        explain_port();  // the outcome itself prints nothing
        finish(2);
    }
}

void prepare_and_erase() {
    uint8_t before = LINE_Exchange("%R1Q,90");
    if (debug_mode & 1) LINE_Dump("%R1Q,90");
    if (!reply_at(7, '0')) {
        COM_Close();
        LINE_Print("%s", NL_RULE);
        LINE_Print("Transfer error\nOut: [%s]\nIn [%s]\n", "%R1Q,90", reply);
        LINE_Print("Power Off and Start again");
        LINE_Print("%s", NL_RULE);
        if (before == LINE_TIMEOUT)
            report_no_reply("%R1Q,90", "the request before the erase", limit(STAGE_LIMIT));
        finish(6);
    }
    LINE_Print("Erase Flash \t\t\t:  ");
    stage = Stage::erase;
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
        if (result == LINE_TIMEOUT) report_no_reply("%R1Q,92", "the erase", limit(ERASE_LIMIT));
        finish(7);
    }
    if (debug_mode & 1) LINE_Dump("%R1Q,92");
    LINE_Print("\bOK\n");
    LINE_Print("%s", RULE);
}

void transfer_file(const char* name, FileResult& result) {
    current_file = name;
    current_token = 0;
    std::FILE* f = std::fopen(name, "r");
    if (!f) {
        int why = errno;
        LINE_Print("Can't open File [%s]\n", name);
        LINE_Print("\n-------------------------------- Not done.\n");
        std::fprintf(stderr, "miret: %s: %s\n", name, std::strerror(why));
        return;
    }
    long line = 0;
    long not_ok = 0;
    LINE_Print("Transfering File [%s]\nLinenr.[%05ld], Not Ok [%05ld]", name, line, not_ok);
    LINE_SetTimeout(limit(TOKEN_LIMIT));
    for (;;) {
        int16_t token = read_token(f, request + TOKEN_START);
        if (token == TOKEN_NONE) break;
        LINE_Print("\rLinenr.[%05ld], Not Ok [%05ld]", line, not_ok);
        ++line;
        current_token = line;
        result.tokens = line;
        if (token == TOKEN_CUT) {
            // Cut it would put a wrong record into the flash: it is not sent, and counts as
            // not accepted.
            ++not_ok;
            result.not_ok = not_ok;
            LINE_Print("\a");
            continue;
        }
        if (LINE_Exchange(request) == LINE_TIMEOUT) {
            std::fclose(f);
            LINE_Print("\nNo reply from the instrument to token %ld of File [%s]\n", line, name);
            LINE_Print("%s", RULE);
            std::fprintf(stderr,
                         "miret: no reply from the instrument to token %ld of File [%s] within "
                         "%s; the instrument's flash is incomplete\n",
                         line, name, bound_text(limit(TOKEN_LIMIT)).c_str());
            finish(EXIT_NO_REPLY);
        }
        if (!reply_at(7, '0')) {
            ++not_ok;
            result.not_ok = not_ok;
            LINE_Print("\a");
        }
    }
    // A read error is no end of the file: what follows it was never sent.
    int why = errno;
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        LINE_Print("\n-------------------------------- Not done.\n");
        std::fprintf(stderr, "miret: cannot read %s after token %ld: %s\n", name, line,
                     std::strerror(why));
        return;
    }
    result.done = true;
    LINE_Print("\n---------------------------------- done.\n");
}

void transfer() {
    stage = Stage::transfer;
    std::strcpy(request, "%R1Q,93:0,");
    for (int i = 0; i < file_count; ++i) transfer_file(file_names[i], results[i]);
}

// The exit code stays 0 with tokens not accepted and with files not done: one line on
// standard error tells a script or a reader what went wrong where. Nothing when all went well.
void print_summary() {
    bool all_well = true;
    std::string list;
    for (int i = 0; i < file_count; ++i) {
        const FileResult& r = results[i];
        all_well = all_well && r.done && r.not_ok == 0;
        list += std::string(i ? "; " : "") + "File [" + file_names[i] + "] ";
        if (r.done || r.tokens > 0)
            list += std::to_string(r.not_ok) + " of " + std::to_string(r.tokens) +
                    " tokens not accepted";
        if (!r.done) list += std::string(r.tokens > 0 ? ", " : "") + "not done";
    }
    if (!all_well) std::fprintf(stderr, "miret: %s\n", list.c_str());
}

// After a signal, before the machine's release: end the open output line, say what was broken
// off and close the port. Once the summary is out the load is over, and the signal changes
// nothing.
bool report_interruption(int) {
    if (stage == Stage::done) return false;
    if (LINE_LineOpen()) LINE_Print("\n");
    std::string what;
    switch (stage) {
        case Stage::check:
            what = "during the connection check; the instrument's flash is unchanged";
            break;
        case Stage::loader:
            what = "while starting the loader; the instrument's flash is unchanged";
            break;
        case Stage::erase:
            what = "during the erase; the instrument's flash is incomplete";
            break;
        case Stage::transfer:
            what = current_token > 0 ? "at token " + std::to_string(current_token) + " of File [" +
                                           current_file + "]; the instrument's flash is incomplete"
                                     : "before File [" + std::string(current_file) +
                                           "]; the instrument's flash is incomplete";
            break;
        case Stage::end:
        case Stage::done:
            what = "during the closing requests; every file was sent";
            break;
    }
    std::fprintf(stderr, "miret: interrupted %s\n", what.c_str());
    // The loader stays at the rate it was last asked for: the next load's check at 9600 baud
    // would not reach it.
    if (rate_sent)
        std::fprintf(stderr,
                     "miret: the instrument may still be at %u baud: power it off and on before "
                     "the next load\n",
                     unsigned(com_baud));
    else if (stage != Stage::check)
        std::fprintf(stderr,
                     "miret: the instrument's loader may still be running: power it off and on "
                     "before the next load\n");
    COM_Close();
    return true;
}

void end_requests() {
    stage = Stage::end;
    LINE_SetTimeout(limit(END_LIMIT));
    // Their replies are not tested; a missing one is only named.
    if (LINE_Exchange("%R1Q,91") == LINE_TIMEOUT)
        report_no_reply("%R1Q,91", "the first closing request", limit(END_LIMIT));
    if (LINE_Exchange("%R1Q,2") == LINE_TIMEOUT)
        report_no_reply("%R1Q,2", "the second closing request", limit(END_LIMIT));
    if (debug_mode & 1) LINE_Dump("%R1Q,2");
}

}  // namespace

int main(int argc, char** argv) {
    com_port = 2;
    check_baud = 9600;
    com_baud = 9600;
    debug_mode = 0;
    spin_index = 0;
    const Environment env = read_environment();

    if (parse_args(argc, argv) == 0 || file_count == 0) usage();
    report_ignored_files(argc, argv);
    check_files();
    load_access_string(env);
    report_files_without_tokens();
    if (env.check_ms > 0) check_limit = env.check_ms;
    reply_override = env.reply_ms;

    // The machine first, then the port's close: atexit runs them in reverse, so every way out
    // closes the port before the machine goes down. A termination signal's report closes it
    // itself.
    pc_init(env.com, env.lock_dir);
    std::atexit(COM_Close);
    pc_on_signal_exit(report_interruption);

    print_banner();
    connect();
    start_loader();
    change_rate();
    prepare_and_erase();
    transfer();
    end_requests();
    print_summary();
    stage = Stage::done;
    finish(0);
}
