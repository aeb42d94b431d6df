/*
 * Runs a program as a child process, collects its two output streams through pipes and returns
 * them with its exit code. Around this it provides temporary directories, file access, S-record
 * lines and reference flash images. run() is run_and_signal() with signal 0, and expected_flash()
 * passes its data to srec_cat through files in a TempDir.
 */
#include "kavlo_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kavlo_test {

TempDir::TempDir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavlo-test-XXXXXX";
    // mkdtemp replaces the six X in place, so templ holds the real name afterwards.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Result run(const std::string &program, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env, const std::string &cwd)
{
    return run_and_signal(program, args, env, cwd, "", 0);
}

Result run_and_signal(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env, const std::string &cwd,
                      const std::string &marker, int sig)
{
    bool signalled = false;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        for (auto &[name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers
        // copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    close(out[1]);
    close(err[1]);
    Result r;
    // Both pipes are served in one loop; reading one to its end first could block a child that has
    // filled the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream no longer wakes it.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                // The search covers all output so far, so a marker split between two reads is
                // still found. signalled limits this to one signal.
                if (sig && !signalled && r.out.find(marker) != std::string::npos) {
                    kill(pid, sig);
                    signalled = true;
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGTERM (15) gives 143.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, not an error.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string expected_flash(const std::vector<std::string> &srec_files, const std::string &base_image)
{
    TempDir tmp;
    std::string cmd = "srec_cat";
    if (!base_image.empty() && !srec_files.empty()) {
        // The base is kept only outside the addresses the S-record files cover, so the two inputs
        // do not overlap when srec_cat joins them.
        write_file(tmp.path("base.bin"), base_image);
        cmd += " " + tmp.path("base.bin") + " -binary -exclude";
        for (auto &f : srec_files)
            cmd += " -within " + f;
    }
    // With nothing to lay over it, the base is returned as given, without the resize below.
    if (!base_image.empty() && srec_files.empty())
        return base_image;
    cmd += " '('";
    for (auto &f : srec_files)
        cmd += " " + f;
    cmd += " ')'";
    if (base_image.empty())
        cmd += " -fill 0xFF 0 0x80000";
    cmd += " -o " + tmp.path("flash.bin") + " -binary";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("srec_cat failed: " + cmd);
    std::string image = read_file(tmp.path("flash.bin"));
    // Pads a shorter image with erased bytes and cuts a longer one, so the result is 512 KiB.
    image.resize(0x80000, '\xFF');
    return image;
}

// The count covers address, data and checksum; the checksum is the inverted low byte of the sum of
// count, address and data. Type '9', address 0 and no data: count 3, sum 3, checksum FC, giving
// "S9030000FC".
std::string srec_line(char type, uint32_t adr, const std::vector<uint8_t> &data)
{
    int adrbytes = type == '3' || type == '7' ? 4 : type == '2' || type == '8' ? 3 : 2;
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

}  // namespace kavlo_test
