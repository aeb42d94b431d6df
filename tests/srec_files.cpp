/*
 * Produces reference data for the tests: a flash image from a shell run of srec_cat, S-record text
 * built byte by byte, and program output with its elapsed seconds masked. The functions share no
 * state; expected_flash works in a temporary folder and throws when srec_cat fails.
 */
#include "srec_files.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kavlo_test {

using child_process::read_file;
using child_process::TempDir;
using child_process::write_file;

std::string expected_flash(const std::vector<std::string> &srec_files,
                           const std::string &base_image) {
    TempDir tmp("kavlo-test");
    std::string cmd = "srec_cat";
    if (!base_image.empty() && !srec_files.empty()) {
        write_file(tmp.path("base.bin"), base_image);
        // Base bytes that a record file covers are excluded, so the files win instead of clashing
        // with them.
        cmd += " " + tmp.path("base.bin") + " -binary -exclude";
        for (auto &f : srec_files) cmd += " -within " + f;
    }
    if (!base_image.empty() && srec_files.empty()) return base_image;
    // The group makes -fill act on all the files together; the quotes keep the shell from taking
    // the parentheses.
    cmd += " '('";
    for (auto &f : srec_files) cmd += " " + f;
    cmd += " ')'";
    if (base_image.empty()) cmd += " -fill 0xFF 0 0x80000";
    cmd += " -o " + tmp.path("flash.bin") + " -binary";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("srec_cat failed: " + cmd);
    std::string image = read_file(tmp.path("flash.bin"));
    image.resize(0x80000, '\xFF');
    return image;
}

std::string srec_line(char type, uint32_t adr, const std::vector<uint8_t> &data) {
    int adrbytes = type == '3' || type == '7' ? 4 : type == '2' || type == '8' ? 3 : 2;
    // Counts address, data and checksum bytes: type 9, address 0 and no data give 2 + 0 + 1 = 3,
    // the sum is 3, and the line is S9030000FC.
    unsigned count = static_cast<unsigned>(adrbytes + data.size() + 1);
    unsigned sum = count;
    char buf[8];
    std::string line = std::string("S") + type;
    snprintf(buf, sizeof buf, "%02X", count & 0xFF);
    line += buf;
    for (int i = adrbytes - 1; i >= 0; i--) {
        unsigned b = (adr >> (8 * i)) & 0xFF;
        snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    for (uint8_t b : data) {
        snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    snprintf(buf, sizeof buf, "%02X", ~sum & 0xFF);
    return line + buf + "\n";
}

std::string timeless(std::string out) {
    const std::string label = " Elapsed time ";
    // Going on from at + 1 stays valid after a replacement, which changes only text behind the
    // label.
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
        size_t digits = at + label.size(), end = digits;
        while (end < out.size() && isdigit(static_cast<unsigned char>(out[end]))) end++;
        if (end > digits && out.compare(end, 3, "s.\n") == 0)
            out.replace(digits, end - digits, "N");
    }
    return out;
}

}  // namespace kavlo_test
