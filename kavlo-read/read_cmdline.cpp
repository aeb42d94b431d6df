// The options as getopt_long reads them (GNU conventions: long options, -- ends them, operands
// in their place among the options are further files to compare), then the rules between them.
#include "read_cmdline.h"

#include "numbers.h"

#include <getopt.h>

namespace kavlo_read {

bool parse_port(const char *text, int &port, std::string &error) {
    uint64_t n = 0;
    if (!parse_number(text, 2, n) || n < 1) {
        error = std::string("port must be 1 or 2, not '") + text + "'";
        return false;
    }
    port = int(n);
    return true;
}

bool parse_speed(const char *text, int &speed, std::string &error) {
    uint64_t n = 0;
    if (!parse_number(text, 15, n)) {
        error = std::string("speed must be 0 to 15, not '") + text + "'";
        return false;
    }
    speed = int(n);
    return true;
}

bool parse_command_line(int argc, char **argv, Settings &settings, std::string &error) {
    static const option options[] = {
        {"port", required_argument, nullptr, 'p'},    {"speed", required_argument, nullptr, 's'},
        {"range", required_argument, nullptr, 'r'},   {"output", required_argument, nullptr, 'o'},
        {"compare", required_argument, nullptr, 'c'}, {"info", no_argument, nullptr, 'i'},
        {"cables", no_argument, nullptr, 'C'},        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
    };
    settings = Settings{};
    uint64_t start = settings.start, end = settings.end;
    bool have_range = false;
    std::vector<std::string> operands;
    int modes = 0;  // 1 -o, 2 -c, 4 -i, 8 --cables
    auto fail = [&error](const std::string &text) {
        error = text;
        return false;
    };
    // An operand, among the options or behind --: a further file to compare.
    auto operand = [&](const char *text) {
        operands.push_back(text);
        settings.compare_files.push_back(text);
    };

    opterr = 0;
    optind = 0;  // a fresh scan, also when called again
    for (int opt; (opt = getopt_long(argc, argv, "-:p:s:r:o:c:ihV", options, nullptr)) != -1;) {
        switch (opt) {
            case 'p':
                if (!parse_port(optarg, settings.port, error)) return false;
                break;
            case 's':
                if (!parse_speed(optarg, settings.speed, error)) return false;
                break;
            case 'r': {
                std::string text = optarg;
                size_t colon = text.find(':');
                if (colon == std::string::npos ||
                    !parse_number(text.substr(0, colon).c_str(), 0xFFFFFFFF, start) ||
                    !parse_number(text.substr(colon + 1).c_str(), 0x100000000ull, end) ||
                    end <= start)
                    return fail(
                        "range must be START:END with START below END (END exclusive, at most "
                        "0x100000000), not '" +
                        text + "'");
                have_range = true;
                break;
            }
            case 'o':
                if (!settings.output.empty()) return fail("only one output file");
                settings.output = optarg;
                if (settings.output.empty()) return fail("the output file name is empty");
                modes |= 1;
                break;
            case 'c':
                settings.compare_files.push_back(optarg);
                modes |= 2;
                break;
            case 'i':
                modes |= 4;
                break;
            case 'C':
                modes |= 8;
                break;
            case 'h':
                settings.mode = Mode::help;
                return true;
            case 'V':
                settings.mode = Mode::version;
                return true;
            case 1:
                operand(optarg);
                break;
            case ':':
                return fail(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                return fail(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    for (int i = optind; i < argc; i++) operand(argv[i]);  // behind --, whatever they look like
    if (!operands.empty() && !(modes & 2))
        return fail("unexpected argument '" + operands.front() + "'");
    switch (modes) {
        case 1:
            settings.mode = Mode::output;
            break;
        case 2:
            settings.mode = Mode::compare;
            break;
        case 4:
            settings.mode = Mode::info;
            break;
        case 8:
            settings.mode = Mode::cables;
            break;
        default:
            return fail("give exactly one of -o FILE, -c FILE..., -i and --cables");
    }
    if (have_range && modes != 1) return fail("-r goes with -o only");
    settings.start = uint32_t(start);
    settings.end = end;
    return true;
}

}  // namespace kavlo_read
