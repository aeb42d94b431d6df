// The output file of a read: written under no name or a temporary one in the target folder,
// and given its name only when the whole range is in it. An interrupted or failed read leaves
// no file behind (and an older file of that name as it was).
#pragma once
#include <csignal>
#include <string>

namespace kavlo_read {

// The termination signals held for a scope: one that comes meanwhile is delivered at its end.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigemptyset(&held_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&held_, sig);
        pthread_sigmask(SIG_BLOCK, &held_, &old_);
    }
    // The signals that came meanwhile count as one (they are all "during the scope"): the first
    // taken is raised again once the mask is back.
    ~SignalsHeld() {
        timespec now{0, 0};
        int first = 0;
        for (int sig; (sig = sigtimedwait(&held_, nullptr, &now)) > 0;)
            if (first == 0) first = sig;
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        if (first != 0) raise(first);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t held_, old_;
};

// Removes the temporary file of an output that is not committed yet, if it has one; only
// unlink(2), so a signal handler may call it.
void remove_unfinished_output() noexcept;

class OutputFile {
public:
    // Creates the file's hidden stand-in; FileError when the folder cannot take it.
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const std::string &bytes);  // FileError on a failed write
    // Flushes the data to disk and puts the file in place under its name (FileError). The
    // signals are held from the temporary name's creation to the rename.
    void commit();

private:
    std::string path_;
    std::string temp_;  // the temporary name while it has one
    int fd_ = -1;
};

}  // namespace kavlo_read
