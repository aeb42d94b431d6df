/*
 * Starts other programs with a chosen environment and standard streams, and collects what they
 * print and how they end. Both ways of starting build the argument and environment arrays first,
 * then fork, redirect and execve. The blocking way drains output until the streams close and only
 * then reaps the child; the other keeps the process id and a pipe for line reads, a bounded wait
 * and a stop on destruction. In a forked child, 126 means its setup failed and 127 that execve
 * did.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace child_process {

TempDir::TempDir(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX in place, so templ holds the
    // real folder name afterwards.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    dir_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    write_file(path(name), content);
    return path(name);
}

std::string TempDir::read(const std::string &name) const {
    return read_file(path(name));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::vector<std::string> environment(const Env &changes, const std::vector<std::string> &drop) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Names in changes must match exactly, while drop matches prefixes. Changes are appended
        // after the filtering, so with drop {"APP_"} an inherited APP_X=1 goes but a change
        // APP_X=2 still reaches the child.
        bool dropped = changes.count(name) != 0;
        for (const std::string &prefix : drop) dropped = dropped || name.rfind(prefix, 0) == 0;
        if (!dropped) envs.push_back(entry);
    }
    for (const auto &[name, value] : changes)
        if (value) envs.push_back(name + "=" + *value);
    return envs;
}

// A program ended by SIGTERM (15) gives 128 + 15 = 143.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// A command's argument and environment vectors for execve, built before the fork.
struct ExecArgs {
    explicit ExecArgs(const Command &command)
        : words{command.program}, envs(environment(command.env, command.drop)) {
        words.insert(words.end(), command.args.begin(), command.args.end());
        // Pointers are taken only once words is complete, since growing the vector could move the
        // strings. They point into this object, so it must outlive the execve call and not be
        // copied.
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> words, envs;
    std::vector<char *> argv, envp;
};

double seconds(const timeval &t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

}  // namespace

Result run(const Command &command) {
    ExecArgs exec(command);

    int out[2], err[2] = {-1, -1};
    // Close-on-exec leaves the program only the copies dup2 makes on 0, 1 and 2; a stray write end
    // would keep the reader from seeing the end.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (command.stderr_on_terminal) {
        if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // openpty takes no close-on-exec flag, so it is set here for both ends.
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int closed[2] = {-1, -1};
    if (command.output_closed) {
        if (pipe2(closed, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        close(closed[0]);
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(command.output_closed ? closed[1] : command.output_to_null ? null : out[1], 1);
        // An output file replaces whichever target was chosen above, as it is duplicated onto 1
        // last.
        if (!command.output_file.empty()) {
            int file = open(command.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0) _exit(126);
            dup2(file, 1);
        }
        if (command.file_size_limit != 0) {
            rlimit limit{command.file_size_limit, command.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        dup2(err[1], 2);
        if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(126);
        execve(command.program.c_str(), exec.argv.data(), exec.envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent must give up its write ends, or the loop below would never see the end of either
    // stream.
    close(out[1]);
    close(err[1]);
    if (closed[1] >= 0) close(closed[1]);

    Result r;
    bool signalled = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // Both streams are read together, so the program cannot block on a full one while the other is
    // awaited. Descendants that keep a stream open prolong the loop.
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // the end, or EIO on a terminal that the program has closed
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream stays in the array.
                fds[i].fd = -1;
                open_fds--;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            // The whole text so far is searched, so a marker split over two reads ("rea", "dy") is
            // found. The child is not reaped yet, so pid still belongs to it.
            if (command.signal && !signalled &&
                (r.out.find(command.marker) != std::string::npos ||
                 r.err.find(command.marker) != std::string::npos)) {
                kill(pid, command.signal);
                signalled = true;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.code = exit_code(status);
    r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return r;
}

Result run(const std::string &program, const std::vector<std::string> &args, const Env &env,
           const std::string &cwd) {
    return run_and_signal(program, args, env, cwd, "", 0);
}

Result run_and_signal(const std::string &program, const std::vector<std::string> &args,
                      const Env &env, const std::string &cwd, const std::string &marker, int sig) {
    Command command;
    command.program = program;
    command.args = args;
    command.env = env;
    command.cwd = cwd;
    command.marker = marker;
    command.signal = sig;
    return run(command);
}

Spawned::Spawned(const Command &command) {
    ExecArgs exec(command);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(126);
        execve(command.program.c_str(), exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    close(out[1]);
    out_ = out[0];
}

Spawned::~Spawned() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Reads byte by byte, so nothing past the newline is consumed. An empty line and the end of output
// both return "".
std::string Spawned::read_line() {
    std::string line;
    char c;
    ssize_t n;
    while (out_ >= 0 && ((n = read(out_, &c, 1)) == 1 || (n < 0 && errno == EINTR))) {
        if (n != 1) continue;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// Does not read the pipe, so a program blocked on a full one will not end by itself. A timeout of
// 3 checks three times, about 1 ms apart, before SIGTERM; 0 stops the program without checking.
int Spawned::wait(int timeout_ms) {
    if (pid_ < 0) return -1;
    int status = 0;
    for (int waited = 0; timeout_ms < 0 || waited < timeout_ms; ++waited) {
        pid_t got = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
        if (got == pid_) {
            // Forgetting the reaped id keeps the destructor from signalling a process that reuses
            // it; a later wait returns -1.
            pid_ = -1;
            return exit_code(status);
        }
        if (got < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (timeout_ms >= 0) usleep(1000);
    }
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return -1;
}

}  // namespace child_process
