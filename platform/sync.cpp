/*
 * Implements the event and the semaphore as a value guarded by a mutex, with a condition variable
 * to announce changes, and the thread slot on pthread keys.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <stdexcept>

void osEvent::signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
    cv_.notify_all();
}

void osEvent::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
}

void osEvent::wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate is checked before sleeping and after each wake, so an earlier signal is not
    // missed and a spurious wake does not end the wait.
    cv_.wait(guard, [this] { return signalled_; });
}

bool osEvent::isSignalled() {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
}

void osSemaphore::signal(uint32_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    count_ += n;
    // Waking more threads than there are units is harmless: each rechecks the count under the
    // mutex and sleeps again at zero.
    if (n == 1) cv_.notify_one();
    else cv_.notify_all();
}

void osSemaphore::wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    cv_.wait(guard, [this] { return count_ > 0; });
    --count_;
}

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned), "pthread_key_t must fit the slot's key");

osThreadSlot::osThreadSlot() {
    pthread_key_t key;
    // A null destructor leaves stored values to their owners when a thread ends.
    if (pthread_key_create(&key, nullptr) != 0) throw std::runtime_error("no thread-local slot left");
    key_ = static_cast<unsigned>(key);
}

osThreadSlot::~osThreadSlot() { pthread_key_delete(static_cast<pthread_key_t>(key_)); }

void* osThreadSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void osThreadSlot::set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(key_), value); }
