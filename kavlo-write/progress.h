// Progress of a long run on stderr, only when it is a terminal: percent, bytes and the time
// left at the rate so far, redrawn at most five times a second.
#pragma once
#include <chrono>
#include <cstdint>

namespace kavlo_write {

class Progress {
public:
    explicit Progress(uint64_t total);
    ~Progress() { end(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(uint64_t done);
    // Ends an open progress line, so that what follows starts on a line of its own.
    void end();

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_;
    bool terminal_;
    Clock::time_point begin_, drawn_{};
    bool open_ = false;
};

}  // namespace kavlo_write
