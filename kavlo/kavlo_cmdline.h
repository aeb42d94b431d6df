// kavlo's command line: the run settings read from the options, and the usage text.
#pragma once
#include <cstdint>

constexpr int KAVLO_NAME_SIZE = 40;  // a file name and its terminating zero
constexpr int KAVLO_FILE_SLOTS = 5;  // four application files and the empty slot that ends them

int16_t ParameterCheck(int argc, char **argv, int16_t *port, int16_t *delay, int16_t *append,
                       int16_t *verify, char *driver, char files[][KAVLO_NAME_SIZE]);
void phelp();
