// What the layers of both programs share and that depends on nothing: the termination signals
// held for a scope, around the commit of a file (a temporary file written, then renamed).
#pragma once
#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <ctime>

// The termination signals held (blocked) for a scope, from the creation of a temporary file
// to its rename or removal: a signal that comes meanwhile is delivered when the scope ends.
// Scopes nest; safe in a signal handler.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigemptyset(&held_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ}) sigaddset(&held_, sig);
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
