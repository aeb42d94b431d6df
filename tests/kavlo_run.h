// Runs kavlo (or another program) as a child process against the simulated board, with a
// private directory for its files.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavlo_test {

struct Result {
    std::string out;  // standard output
    std::string err;  // standard error
    int code = -1;    // exit code, or 128 + signal
};

// A temporary directory, removed with its files at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Runs program with args in directory cwd; env adds to (or, with an empty value, removes
// from) the environment.
Result run(const std::string &program, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env = {}, const std::string &cwd = "");

// As run, but sends signal sig to the program once its standard output holds marker.
Result run_and_signal(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env, const std::string &cwd,
                      const std::string &marker, int sig);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The flash as it must be: the S-record files laid over an erased (0xFF) 512 KiB image, as
// srec_cat reads them.
std::string expected_flash(const std::vector<std::string> &srec_files,
                           const std::string &base_image = "");

// An S-record line of the given type, address and data, with its count and checksum.
std::string srec_line(char type, uint32_t adr, const std::vector<uint8_t> &data);

}  // namespace kavlo_test
