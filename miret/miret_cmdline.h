// miret's inputs: the command line with its settings of the run, and the tokens of the files
// it names.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int FILE_MAX = 10;
constexpr int NAME_SIZE = 256;   // a file name of up to 255 characters and its zero
constexpr int TOKEN_MAX = 1014;  // what the request buffer holds behind "%R1Q,93:0"

// Settings of the run (com_port also changes by key during the connection check; debug_mode
// belongs to the line exchange).
extern int16_t com_port;
extern uint16_t com_baud;
extern int16_t file_count;
extern char file_names[FILE_MAX][NAME_SIZE];

// Applies the options from the second argument on; sets file_count to 0 first. Returns 1 when
// every argument is a valid option, and 0 at the first that is not, with the arguments before
// it applied: the caller then ends the program through usage().
int16_t parse_args(int argc, char** argv);
// Prints the usage text and ends the program with code 1.
[[noreturn]] void usage();

constexpr int16_t TOKEN_NONE = 0;  // the file ends (its end, a read error or Ctrl-Z)
constexpr int16_t TOKEN_OK = 1;    // a token, in `token`
constexpr int16_t TOKEN_CUT = 2;   // a token that cannot go out whole, read to its end

// The next whitespace-separated token of f into `token` (TOKEN_MAX + 1 bytes), zero-terminated.
// Ctrl-Z ends the file, as in DOS text files. A token of more than TOKEN_MAX characters, or one
// with a zero byte in it (the request line would end there), is TOKEN_CUT: `token` then holds
// nothing of it worth sending.
int16_t read_token(std::FILE* f, char* token);
