// The keyboard: a key-pressed test and a read of one key without echo.
//
// On a terminal, standard input is put into non-canonical mode without echo for the run (so a
// key acts without Enter and shows nothing); signals stay on, so Ctrl-C still interrupts, and
// the old settings come back at exit, which every way out passes through. When standard input is
// not a terminal, each byte read from it is one key press; at its end no more keys come.
#include <deque>
#include <utility>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "pc.h"
#include "pc_internal.h"

namespace {

class Keyboard {
public:
    void init()
    {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~(ICANON | ECHO | ECHONL);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            terminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
    }
    void restore()
    {
        if (terminal_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
            terminal_ = false;
        }
    }
    bool hit()
    {
        if (test_)
            return !queue_.empty();
        if (pending_ >= 0)
            return true;
        if (ended_)
            return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            pending_ = c;
            return true;
        }
        if (n == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            ended_ = true;
        return false;
    }
    int get()
    {
        if (test_) {
            if (queue_.empty())
                return -1;
            int k = queue_.front();
            queue_.pop_front();
            return k;
        }
        while (!hit()) {
            if (ended_)
                return -1;
            pc_halt();
        }
        return std::exchange(pending_, -1);
    }
    void set_test(bool on)
    {
        test_ = on;
        queue_.clear();
    }
    void push(int key) { queue_.push_back(key); }

private:
    termios saved_{};
    bool terminal_ = false;
    int pending_ = -1;
    bool ended_ = false;
    bool test_ = false;
    std::deque<int> queue_;
};

Keyboard keyboard;

}  // namespace

void pc_keyboard_init() { keyboard.init(); }
void pc_keyboard_restore() { keyboard.restore(); }
void pc_keyboard_test(bool on) { keyboard.set_test(on); }
void pc_keyboard_push(int key) { keyboard.push(key); }

bool pc_kbhit()
{
    pc_check_signal();
    return keyboard.hit();
}

int pc_getch() { return keyboard.get(); }
