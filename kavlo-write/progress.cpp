/*
 * Redraws one line on stderr by returning to its start, with the time left taken from the average
 * rate since construction. open_ remembers that the line still lacks its newline.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace kavlo_write {

Progress::Progress(uint64_t total)
    : total_(total), terminal_(isatty(STDERR_FILENO)), begin_(Clock::now()) {}

void Progress::update(uint64_t done) {
    if (!terminal_) return;
    Clock::time_point now = Clock::now();
    // The first drawing and the one that reaches the total are exempt from the 200 ms limit.
    if (open_ && done < total_ && now - drawn_ < std::chrono::milliseconds(200)) return;
    drawn_ = now;
    double elapsed = std::chrono::duration<double>(now - begin_).count();
    // 1000 of 4000 bytes in 5 s leave 15 s. done must not exceed total_, as the difference is
    // unsigned.
    double left = done > 0 ? elapsed * double(total_ - done) / double(done) : 0;
    long seconds = long(left + 0.5);
    std::fprintf(stderr, "\r%3d%%  %llu of %llu bytes  %ld:%02ld left ",
                 total_ ? int(done * 100 / total_) : 100, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), seconds / 60, seconds % 60);
    open_ = true;
}

void Progress::end() {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
}

}  // namespace kavlo_write
