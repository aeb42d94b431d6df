// The keyboard (pc_keyboard.h): a key-pressed test and a read of one key without echo.
//
// Keys come only from a terminal on standard input on which the program runs in the
// foreground. Standard input that is no terminal (a file, a pipe, /dev/null) is never read: in
// a script such as `while read f; do miret /f$f; done < list` the next lines belong to the
// script, not to miret.
//
// Key mode: in the foreground, the terminal is put into non-canonical mode without echo (so a
// key acts without Enter and shows nothing); signals stay on, so Ctrl-C still interrupts, and
// the old settings come back at exit, which every way out passes through. In the background
// the terminal's settings are left alone and nothing is read, so the program neither stops on
// SIGTTIN or SIGTTOU nor takes keys meant for the foreground. Ctrl-Z gives the terminal its
// settings back before the program stops; SIGCONT (fg) sets key mode again when the program is
// in the foreground then.
#include <atomic>
#include <csignal>
#include <utility>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "pc_keyboard.h"

namespace {

// State the signal handlers share with the main code: lock-free atomics, and termios values
// written once before the handlers are installed.
termios saved;
termios keys;
bool terminal = false;              // standard input is a terminal (set once at init)
std::atomic<bool> key_mode{false};  // the terminal holds our settings now

bool foreground() {
    return terminal && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Async-signal-safe: tcgetpgrp, getpgrp and tcsetattr are.
void enter_key_mode() {
    if (!key_mode && foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) key_mode = true;
}

void leave_key_mode() {
    if (!key_mode) return;
    // From the background too (the program may have been moved there): with SIGTTOU blocked
    // the terminal takes the restore instead of stopping the program.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    key_mode = false;
}

void on_stop(int) {
    leave_key_mode();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // stops here; runs on after SIGCONT
}

void on_continue(int) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    enter_key_mode();
}

class Keyboard {
public:
    void init() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        keys = saved;
        keys.c_lflag &= ~(ICANON | ECHO | ECHONL);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        terminal = true;
        // A read that races a move to the background fails with EIO instead of stopping.
        signal(SIGTTIN, SIG_IGN);
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = on_stop;
        sigaction(SIGTSTP, &sa, nullptr);
        sa.sa_handler = on_continue;
        sigaction(SIGCONT, &sa, nullptr);
        enter_key_mode();
    }
    void restore() { leave_key_mode(); }
    bool hit() {
        if (pending_ >= 0) return true;
        if (!foreground()) return false;
        enter_key_mode();
        if (!key_mode) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        unsigned char c;
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        pending_ = c;
        return true;
    }
    // Only called after hit() said a key is waiting.
    int get() { return hit() ? std::exchange(pending_, -1) : -1; }

private:
    int pending_ = -1;
};

Keyboard keyboard;

}  // namespace

void pc_keyboard_init() {
    keyboard.init();
}
void pc_keyboard_restore() {
    keyboard.restore();
}

bool pc_keyboard_hit() {
    return keyboard.hit();
}

int pc_keyboard_get() {
    return keyboard.get();
}
