#include "miret_run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ScratchDir::ScratchDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/miret-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::file(const std::string& name, const std::string& content) const
{
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string ScratchDir::read(const std::string& name) const
{
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& store)
{
    store.clear();
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> v;
    for (auto& s : store)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

Sim::Sim(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> store;
    std::vector<std::string> all = {"--idle-timeout", "20", "--erase-ms", "0"};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argv_of(MIRET_SIM_BIN, all, store);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        execv(MIRET_SIM_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        slave_.push_back(c);
    close(out[0]);
    if (slave_.empty())
        throw std::runtime_error("miret-sim printed no pty path");
}

int Sim::wait()
{
    if (pid_ < 0)
        return -1;
    for (int i = 0; i < 5000; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(1000);
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

Sim::~Sim()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& keys)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> store;
    auto argv = argv_of(program, args, store);
    // The environment: this process's, without the miret settings unless given.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        if (key.rfind("MIRET_", 0) == 0 || env.count(key))
            continue;
        envs.push_back(kv);
    }
    for (auto& [k, v] : env)
        if (v != "\x01")
            envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!keys.empty())
        (void)!write(in[1], keys.data(), keys.size());
    close(in[1]);

    Outcome r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string without_spinner(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\b' && i + 1 < text.size()) {
            char f = text[i + 1];
            if (f == '-' || f == '\\' || f == '|' || f == '/' || f == '\0') {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}
