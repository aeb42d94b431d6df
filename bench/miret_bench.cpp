// Host cost of a token: loads a file of 20,000 tokens through miret into miret-sim on a pty and
// prints the wall and CPU time per token, beside a minimal client that only writes each request
// and reads each reply over the same pty (no UART emulation, no interrupts), and beside what a
// serial line at 38400 baud needs to carry a token and its reply.
//
//   bench_miret [TOKENS [ROUNDS]]
//
// The two loads take turns for ROUNDS rounds (default 3), and each figure is the fastest of its
// rounds: a machine busy with other work only ever makes a round slower, so the minimum of
// interleaved rounds is the figure least touched by it, for both loads alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "miret_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Sim {
    pid_t pid = -1;
    std::string slave;
};

Sim start_sim()
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    Sim s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(MIRET_SIM_BIN, MIRET_SIM_BIN, "--erase-ms", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        s.slave.push_back(c);
    close(out[0]);
    return s;
}

struct Result {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

Result run_miret(const std::string& file)
{
    Sim sim = start_sim();
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MIRET_COM2", sim.slave.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::string arg = "/f" + file;
        execl(MIRET_BIN, MIRET_BIN, arg.c_str(), "/b38400", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Result r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    waitpid(sim.pid, nullptr, 0);
    return r;
}

// The minimal client: the same dialogue, straight on the pty.
class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        speed(t, B9600);
    }
    ~Client() { close(fd_); }
    void speed(termios& t, speed_t s)
    {
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
        tcsetattr(fd_, TCSADRAIN, &t);
    }
    void to38400()
    {
        termios t{};
        tcgetattr(fd_, &t);
        speed(t, B38400);
    }
    std::string exchange(const std::string& text, const char* end, char until)
    {
        std::string line = text + end;
        if (write(fd_, line.data(), line.size()) != ssize_t(line.size()))
            return {};
        std::string reply;
        char c;
        while (read(fd_, &c, 1) == 1 && c != until)
            reply.push_back(c);
        return reply;
    }

private:
    int fd_;
};

Result run_client(const std::vector<std::string>& tokens)
{
    const char* config = std::getenv("MIRET_CONFIG");
    const char* home = std::getenv("HOME");
    const char* variable = std::getenv("MIRET_ACCESS");
    std::string access = setting_lookup(setting_places(config ? config : "", home ? home : ""), "access",
                                        "MIRET_ACCESS", variable ? variable : "")
                             .value;
    Sim sim = start_sim();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = Clock::now();
    Result r;
    {
        Client c(sim.slave);
        bool ok = c.exchange("c", "\r\n", '\n') == "?\r" && c.exchange(access, "\r\n", '\n') == "?\r";
        ok = ok && c.exchange("RLF", "\r\n", '\r') == "RN";
        ok = ok && c.exchange("%R1Q,101:13", "\r", '\r') == "%R1P,0,0";
        c.to38400();
        ok = ok && c.exchange("%R1Q,90", "\r", '\r') == "%R1P,0,0";
        ok = ok && c.exchange("%R1Q,92", "\r", '\r') == "%R1P,0,0";
        for (const std::string& t : tokens)
            ok = ok && c.exchange("%R1Q,93:0" + t, "\r", '\r') == "%R1P,0,0";
        c.exchange("%R1Q,91", "\r", '\r');
        c.exchange("%R1Q,2", "\r", '\r');
        r.ok = ok;
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    r.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    waitpid(sim.pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    char dir[] = "/tmp/miret-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string file = std::string(dir) + "/tokens.tok";
    std::vector<std::string> tokens;
    std::size_t bytes = 0;
    {
        std::ofstream out(file);
        for (int i = 0; i < count; ++i) {
            char rec[64];
            std::snprintf(rec, sizeof rec, "S113%04X4E7160FE4E7160FE4E7160FE4E7160FE%02X", (i * 16) & 0xFFFF, i & 0xFF);
            tokens.push_back(rec);
            out << rec << "\n";
            bytes += 9 + std::strlen(rec) + 1 + 9;  // request with CR, reply "%R1P,0,0" with CR
        }
    }
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    Result m, c;
    for (int i = 0; i < rounds; ++i) {
        Result mi = run_miret(file);
        Result ci = run_client(tokens);
        auto keep_fastest = [i](Result& best, const Result& r) {
            best.wall = i == 0 ? r.wall : std::min(best.wall, r.wall);
            best.cpu = i == 0 ? r.cpu : std::min(best.cpu, r.cpu);
            best.ok = (i == 0 || best.ok) && r.ok;
        };
        keep_fastest(m, mi);
        keep_fastest(c, ci);
    }
    std::filesystem::remove_all(dir);

    double line = double(bytes) / count * 10.0 / 38400.0;  // 8N1: ten bit times a byte
    std::printf("miret load of %d tokens over a pty (38400 baud set), fastest of %d interleaved rounds\n",
                count, rounds);
    std::printf("%-26s %12s %14s %14s\n", "", "wall s", "wall us/token", "cpu us/token");
    std::printf("%-26s %12.3f %14.1f %14.1f%s\n", "miret (emulated UART)", m.wall, m.wall / count * 1e6,
                m.cpu / count * 1e6, m.ok ? "" : "  FAILED");
    std::printf("%-26s %12.3f %14.1f %14.1f%s\n", "minimal client", c.wall, c.wall / count * 1e6,
                c.cpu / count * 1e6, c.ok ? "" : "  FAILED");
    std::printf("%-26s %12.3f %14.1f\n", "serial line at 38400", line * count, line * 1e6);
    return m.ok && c.ok ? 0 : 1;
}
