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
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The returned pointers lead into the strings in store, so store must outlive them unchanged. It
// is filled completely first, since growing it later would move the strings.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& store) {
    store.clear();
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> v;
    for (auto& s : store) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// The settings the tests mean: the build tree's miret.conf beside the programs, named by
// MIRET_CONFIG (unless the test names a file of its own), so that neither a file of the
// user's nor one installed on the machine takes its place.
Env with_test_settings(Env env) {
    if (env.count("MIRET_CONFIG") == 0) {
        std::string bin = MIRET_SIM_BIN;  // miret.conf is copied beside the programs
        env["MIRET_CONFIG"] = bin.substr(0, bin.rfind('/') + 1) + "miret.conf";
    }
    return env;
}

}  // namespace

Sim::Sim(const std::vector<std::string>& args) {
    child_process::Command command;
    command.program = MIRET_SIM_BIN;
    command.env = with_test_settings({});
    command.drop = {"MIRET_"};
    command.args = {"--idle-timeout", "20", "--erase-ms", "0"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    process_ = std::make_unique<child_process::Spawned>(command);
    slave_ = process_->read_line();
    if (slave_.empty()) throw std::runtime_error("miret-sim printed no pty path");
}

int Sim::wait() {
    return process_->wait(5000);
}

Sim::~Sim() = default;

namespace {

// Bounds of the waits: generous, so that a slow machine (or a sanitizer build) gets its time,
// and finite, so that a program that hangs ends its test instead of the whole run.
constexpr int WAIT_MS = 30000;

}  // namespace

Running::Running(const std::string& program, const std::vector<std::string>& args, const Env& env,
                 Input input, const std::string& keys) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    std::string slave_path;
    if (input == Input::pipe) {
        if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    } else {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) || unlockpt(master_))
            throw std::runtime_error("no pty");
        slave_path = ptsname(master_);
        slave_ = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw std::runtime_error("cannot open the pty");
        type(keys);  // waiting before the program starts
    }
    std::vector<std::string> store;
    auto argv = argv_of(program, args, store);
    // The miret settings come from the test alone.
    std::vector<std::string> envs = child_process::environment(with_test_settings(env), {"MIRET_"});
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2] = {-1, -1};  // the job's pid, from the session leader
    if (input != Input::pipe && pipe2(report, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (input == Input::pipe) {
            dup2(in[0], 0);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        // A session of its own with the pty as controlling terminal. Its leader stands for the
        // shell: the program runs as a job in a process group of its own (so that job control
        // acts on it as under a shell), in the foreground or, as after "&", in the background.
        setsid();
        int tty = open(slave_path.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
        dup2(tty, 0);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            if (input == Input::terminal) {
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(0, getpid());
                signal(SIGTTOU, SIG_DFL);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        setpgid(job, job);
        (void)!write(report[1], &job, sizeof job);
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(child_process::exit_code(status));
    }
    leader_ = pid_;
    if (input != Input::pipe) {
        close(report[1]);
        pid_t job = -1;
        if (read(report[0], &job, sizeof job) != sizeof job)
            throw std::runtime_error("the job did not start");
        close(report[0]);
        pid_ = job;
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (input == Input::pipe) {
        close(in[0]);
        if (!keys.empty()) (void)!write(in[1], keys.data(), keys.size());
        close(in[1]);
    }
}

Running::~Running() {
    if (!done_) finish();
    for (int fd : {out_, err_, master_, slave_})
        if (fd >= 0) close(fd);
}

void Running::type(const std::string& keys) {
    if (master_ >= 0 && !keys.empty()) (void)!write(master_, keys.data(), keys.size());
}

bool Running::terminal_settings(struct termios& t) const {
    return slave_ >= 0 && tcgetattr(slave_, &t) == 0;
}

void Running::read_some(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
        // A hangup may arrive without POLLIN, so any event leads to the read, whose 0 closes the
        // stream. A closed stream is -1, which poll skips.
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        } else {
            (i == 0 ? r_.out : r_.err).append(buf, std::size_t(n));
        }
    }
}

bool Running::wait_for(const std::string& text, std::size_t from) {
    for (int waited = 0; waited < WAIT_MS; waited += 10) {
        // Searched before the end check so that text in the last output still counts. Each pass
        // counts as 10 ms even if data came sooner, giving at most 3000 passes.
        if (r_.out.size() > from && r_.out.find(text, from) != std::string::npos) return true;
        if (out_ < 0 && err_ < 0) return false;
        read_some(10);
    }
    return false;
}

bool Running::wait_stopped() {
    for (int waited = 0; waited < WAIT_MS; ++waited) {
        // The state field of /proc/PID/stat, after the command name in parentheses.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may itself hold a parenthesis: in "7 (a) b) T 1" the last one leads to
        // T, two characters on.
        auto close_paren = text.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < text.size() &&
            text[close_paren + 2] == 'T')
            return true;
        read_some(1);
    }
    return false;
}

Result Running::finish() {
    done_ = true;
    for (int waited = 0; (out_ >= 0 || err_ >= 0) && waited < 2 * WAIT_MS; waited += 10)
        read_some(10);
    int status = 0;
    for (int waited = 0; waited < WAIT_MS; ++waited) {
        if (waitpid(leader_, &status, WNOHANG) == leader_) {
            r_.code = child_process::exit_code(status);
            return r_;
        }
        usleep(1000);
    }
    // Under a pty the job has its own process group, and killing the leader alone would not surely
    // end it, so both are killed; with a pipe the two ids are equal.
    kill(pid_, SIGKILL);
    kill(leader_, SIGKILL);
    waitpid(leader_, &status, 0);
    r_.code = -1;
    return r_;
}

Result run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                   const std::string& keys, Input input) {
    return Running(program, args, env, input, keys).finish();
}

// Drops a backspace together with the frame after it: "go\b|\b/x" becomes "gox". A backspace
// before another character, or at the very end, stays.
std::string without_spinner(const std::string& text) {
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
