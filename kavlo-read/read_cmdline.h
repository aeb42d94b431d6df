// kavlo-read's command line: the options turned into the settings of one run, or into the
// reason they cannot be one. Nothing here prints, touches a file or a port.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavlo_read {

// What the run does; exactly one per command line.
enum class Mode { none, output, compare, info, cables, help, version };

// The settings of a run, as the options give them.
struct Settings {
    Mode mode = Mode::none;
    int port = 1;                            // -p: LPT1 or LPT2
    int speed = 0;                           // -s: clock delay 0 to 15
    uint32_t start = 0x000000;               // -r START: the first address to copy
    uint64_t end = 0x080000;                 // -r END: behind the last one (at most 0x100000000)
    std::string output;                      // -o FILE; "-" is standard output
    std::vector<std::string> compare_files;  // -c FILE and the operands that follow
};

// The options of argv (argv[0] the program's name). Returns true with the settings; false with
// the usage error's text in error (without the program's name), the settings then undefined.
// --help and --version give their mode at once, whatever follows them.
bool parse_command_line(int argc, char **argv, Settings &settings, std::string &error);

// The values of -p (1 or 2) and -s (0 to 15), as kavlo-read and kavlo-write take them: true
// with the number; false with the usage error's text in error, the number unchanged.
bool parse_port(const char *text, int &port, std::string &error);
bool parse_speed(const char *text, int &speed, std::string &error);

}  // namespace kavlo_read
