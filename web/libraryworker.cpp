#include "web/libraryworker.h"

#include <exception>
#include <future>

#include "app/libraryfile.h"
#include "mediatag/loader.h"

namespace {

// The program's message for a library the holder could not open or lock, or
// whose commit failed.
void throwUnopened(LibraryOpenResult r, const std::string& path) {
    switch (r) {
    case LibraryOpenResult::opened:
        return;
    case LibraryOpenResult::missing:
        throwFailed(noLibraryMessage(path));
    case LibraryOpenResult::heldByWriter:
        throwFailed(libraryInUseMessage(path, false));
    case LibraryOpenResult::heldByReaders:
        throwFailed(libraryInUseMessage(path, true));
    case LibraryOpenResult::failed:
        break;
    }
    throwFailed("the library " + path + " cannot be opened, or the commit failed; nothing was changed");
}

}  // namespace

LibraryWorker::LibraryWorker(Settings settings) : settings_(std::move(settings)) {
    thread_ = std::thread([this] { loop(); });
}

LibraryWorker::~LibraryWorker() {
    stop();
    thread_.join();
}

void LibraryWorker::stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

void LibraryWorker::loop() {
    AudioLibrary2 library(makeLoadedMediaTagReader);
    HeldLibrary::Settings held;
    held.path = settings_.path;
    held.waitMilliseconds = settings_.waitMilliseconds;
    held.create = true;  // an import into a new library makes its file
    HeldLibrary holder(library, held);
    for (;;) {
        std::function<void(HeldLibrary&)> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(holder);
    }
    // The holder closes the library as it goes, on the thread that opened it.
}

ojson LibraryWorker::run(Access access, const std::function<ojson(Session&)>& job) {
    std::promise<ojson> promise;
    std::future<ojson> result = promise.get_future();
    const std::string path = settings_.path;
    auto work = [&, path](HeldLibrary& holder) {
        ojson value;
        std::exception_ptr error;
        // An AppError must not reach the holder's boundary, which would take
        // it for an engine failure; the Session has rolled back already.
        auto attempt = [&](AudioLibrary2& l) {
            try {
                Session s(l, path);
                value = job(s);
                return true;
            } catch (...) {
                error = std::current_exception();
                return false;
            }
        };
        LibraryOpenResult r;
        if (access == Access::read) {
            r = holder.read([&](AudioLibrary2& l) { (void)attempt(l); });
        } else {
            r = holder.write([&](AudioLibrary2& l) { return attempt(l); });
        }
        if (!error && r != LibraryOpenResult::opened) {
            try {
                throwUnopened(r, path);
            } catch (...) {
                error = std::current_exception();
            }
        }
        AudioLibrary2::clearLastError();
        if (error) {
            promise.set_exception(error);
        } else {
            promise.set_value(std::move(value));
        }
    };
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) throwFailed("the server is stopping");
        jobs_.push_back(work);
    }
    wake_.notify_one();
    return result.get();
}
