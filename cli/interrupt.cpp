/*
 * Ends the program from within the signal handler unless sessionCommits has moved since the guard
 * was made. The constructor stores that count and the terminal test before it installs the
 * handler, which reads both; the destructor restores the previous handlers.
 */
#include "cli/interrupt.h"

#include <unistd.h>

#include <cstring>

#include "app/session.h"

namespace {

volatile sig_atomic_t commitsBefore = 0;
// Erases the progress line first when the standard error stream is a terminal.
bool eraseLine = false;

// Restricted to write and _exit, which are allowed in a signal handler; stdio and destructors are
// not.
void onInterrupt(int) {
    if (sessionCommits != commitsBefore) return;
    static const char erase[] = "\r\033[K";
    static const char message[] = "audiolib: interrupted: nothing was changed\n";
    if (eraseLine) (void)!write(STDERR_FILENO, erase, sizeof erase - 1);
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(130);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    commitsBefore = sessionCommits;
    eraseLine = ::isatty(STDERR_FILENO) == 1;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}
