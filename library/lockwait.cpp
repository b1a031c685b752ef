#include "library/lockwait.h"

#include <thread>

namespace {
// Short enough that a turn is taken soon after the holder lets go; long enough
// that a waiter costs nothing noticeable.
constexpr auto pollInterval = std::chrono::milliseconds(10);
constexpr auto tellAfter = std::chrono::seconds(1);
}  // namespace

LibraryLockWait::LibraryLockWait(int waitMilliseconds, std::function<void()> onWait)
    : start_(std::chrono::steady_clock::now()),
      deadline_(start_ + std::chrono::milliseconds(waitMilliseconds > 0 ? waitMilliseconds : 0)),
      onWait_(std::move(onWait)) {}

bool LibraryLockWait::pause() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return false;
    if (!told_ && now - start_ >= tellAfter) {
        told_ = true;
        if (onWait_) onWait_();
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pollInterval, deadline_ - now));
    return true;
}
