#include "pc_receive.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// Set on the receive thread: the handlers it runs write ports too, and need not wake it.
thread_local bool on_receive_thread = false;

// Bytes beyond one batch stay in the tty's own buffer, as they would behind a real line, until
// the driver has taken the batch.
constexpr std::size_t WIRE_LIMIT = 256;

}  // namespace

Receiver::Receiver(Bus& bus) : bus_(bus) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
    bus_.set_wake([this] {
        if (!on_receive_thread) wake();
    });
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // signals belong to the main thread
    thread_ = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Receiver::~Receiver() {
    stop_ = true;
    wake();
    thread_.join();
    bus_.set_wake(nullptr);
    if (wake_read_ >= 0) {
        close(wake_read_);
        close(wake_write_);
    }
}

void Receiver::wake() {
    char c = 1;
    if (wake_write_ >= 0) (void)!::write(wake_write_, &c, 1);
}

void Receiver::loop() {
    on_receive_thread = true;
    while (!stop_) {
        std::vector<std::pair<int, int>> lines = bus_.lines_to_poll(WIRE_LIMIT);
        std::vector<pollfd> fds{{wake_read_, POLLIN, 0}};
        for (auto [com, fd] : lines) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            (void)!::read(wake_read_, drain, sizeof drain);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (!bus_.read_line(lines[i - 1].first, fds[i].fd, fds[i].revents & POLLIN)) {
                // A line that reports hang-up keeps poll() returning at once; pace the loop
                // instead of spinning until the driver closes the port.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        bus_.deliver();
    }
}
