// Standard output sent to /dev/null while an object lives: kavlo's engine prints its stage
// texts and busy indicator there, and a benchmark's report should not have them.
#pragma once
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class Quiet {
public:
    Quiet() : saved_(dup(1)) {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int saved_;
};
