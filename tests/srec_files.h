// The files of kavlo's tests: the flash as srec_cat makes it of S-record files, and single
// S-record lines; and kavlo's output without its wall-clock figure. The programs themselves run
// through child_process.h.
#pragma once
#include "child_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavlo_test {

// The flash as it must be: the S-record files laid over an erased (0xFF) 512 KiB image, as
// srec_cat reads them.
std::string expected_flash(const std::vector<std::string> &srec_files,
                           const std::string &base_image = "");

// An S-record line of the given type, address and data, with its count and checksum.
std::string srec_line(char type, uint32_t adr, const std::vector<uint8_t> &data);

// kavlo's output with every elapsed time ("Elapsed time 3s.", whole seconds of the wall clock,
// so 0 or 1 for the same quick run) shown as "Elapsed time Ns.".
std::string timeless(std::string out);

}  // namespace kavlo_test
