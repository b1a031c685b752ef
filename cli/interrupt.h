// Ctrl-C during a changing command. While an InterruptGuard lives, SIGINT
// and SIGTERM end the program at once with "audiolib: interrupted: nothing
// was changed" and exit status 130: a command commits only at its end, and
// an open transaction that is not committed leaves the file as the last
// commit made it. A signal that comes after the command's commit is let
// pass: the change is in, and the command finishes normally.
#pragma once

#include <csignal>

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_{};
};
