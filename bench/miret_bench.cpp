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
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "miret_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// miret-sim, started; its first line is the pty it listens on.
std::unique_ptr<child_process::Spawned> start_sim(std::string& slave) {
    child_process::Command command;
    command.program = MIRET_SIM_BIN;
    command.args = {"--erase-ms", "0"};
    auto sim = std::make_unique<child_process::Spawned>(command);
    slave = sim->read_line();
    return sim;
}

struct Load {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

Load run_miret(const std::string& file) {
    std::string slave;
    auto sim = start_sim(slave);
    child_process::Command command;
    command.program = MIRET_BIN;
    command.args = {"/f" + file, "/b38400"};
    command.env = {{"MIRET_COM2", slave}};
    command.output_to_null = true;
    auto t0 = Clock::now();
    child_process::Result run = child_process::run(command);
    Load r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = run.cpu;
    r.ok = run.code == 0;
    if (!r.ok) std::fputs(run.err.c_str(), stderr);
    sim->wait();
    return r;
}

// The minimal client: the same dialogue, straight on the pty.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        speed(t, B9600);
    }
    ~Client() { close(fd_); }
    void speed(termios& t, speed_t s) {
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
        tcsetattr(fd_, TCSADRAIN, &t);
    }
    void to38400() {
        termios t{};
        tcgetattr(fd_, &t);
        speed(t, B38400);
    }
    std::string exchange(const std::string& text, const char* end, char until) {
        std::string line = text + end;
        if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) return {};
        std::string reply;
        char c;
        while (read(fd_, &c, 1) == 1 && c != until) reply.push_back(c);
        return reply;
    }

private:
    int fd_;
};

Load run_client(const std::vector<std::string>& tokens) {
    const char* config = std::getenv("MIRET_CONFIG");
    const char* home = std::getenv("HOME");
    const char* variable = std::getenv("MIRET_ACCESS");
    std::string access = setting_lookup(setting_places(config ? config : "", home ? home : ""),
                                        "access", "MIRET_ACCESS", variable ? variable : "")
                             .value;
    std::string slave;
    auto sim = start_sim(slave);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = Clock::now();
    Load r;
    {
        Client c(slave);
        bool ok =
            c.exchange("c", "\r\n", '\n') == "?\r" && c.exchange(access, "\r\n", '\n') == "?\r";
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
    r.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
            seconds(before.ru_stime);
    sim->wait();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    child_process::TempDir dir("miret-bench");
    std::string file = dir.path("tokens.tok");
    std::vector<std::string> tokens;
    std::size_t bytes = 0;
    {
        std::ofstream out(file);
        for (int i = 0; i < count; ++i) {
            char rec[64];
            std::snprintf(rec, sizeof rec, "S113%04X4E7160FE4E7160FE4E7160FE4E7160FE%02X",
                          (i * 16) & 0xFFFF, i & 0xFF);
            tokens.push_back(rec);
            out << rec << "\n";
            bytes += 9 + std::strlen(rec) + 1 + 9;  // request with CR, reply "%R1P,0,0" with CR
        }
    }
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    Load m, c;
    for (int i = 0; i < rounds; ++i) {
        Load mi = run_miret(file);
        Load ci = run_client(tokens);
        auto keep_fastest = [i](Load& best, const Load& r) {
            best.wall = i == 0 ? r.wall : std::min(best.wall, r.wall);
            best.cpu = i == 0 ? r.cpu : std::min(best.cpu, r.cpu);
            best.ok = (i == 0 || best.ok) && r.ok;
        };
        keep_fastest(m, mi);
        keep_fastest(c, ci);
    }

    double line = double(bytes) / count * 10.0 / 38400.0;  // 8N1: ten bit times a byte
    std::printf(
        "miret load of %d tokens over a pty (38400 baud set), fastest of %d interleaved rounds\n",
        count, rounds);
    std::printf("%-26s %12s %14s %14s\n", "", "wall s", "wall us/token", "cpu us/token");
    std::printf("%-26s %12.3f %14.1f %14.1f%s\n", "miret (emulated UART)", m.wall,
                m.wall / count * 1e6, m.cpu / count * 1e6, m.ok ? "" : "  FAILED");
    std::printf("%-26s %12.3f %14.1f %14.1f%s\n", "minimal client", c.wall, c.wall / count * 1e6,
                c.cpu / count * 1e6, c.ok ? "" : "  FAILED");
    std::printf("%-26s %12.3f %14.1f\n", "serial line at 38400", line * count, line * 1e6);
    return m.ok && c.ok ? 0 : 1;
}
