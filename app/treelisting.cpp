#include "app/treelisting.h"

#include <algorithm>

TreeListing::TreeListing(const std::vector<std::string>& roots, bool recursive,
                         const std::vector<std::string>& extensions, int jobs)
    : recursive_(recursive), extensions_(extensions) {
    // Taken from the back: the first root first, as the walk takes them.
    folders_.assign(roots.rbegin(), roots.rend());
    for (int i = 0; i < jobs; i++) workers_.emplace_back([this] { work(); });
}

TreeListing::~TreeListing() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    pending_.notify_all();
    for (std::thread& t : workers_) t.join();
}

TreeListing::Listing TreeListing::listOne(const std::string& folder) {
    Listing l;
    l.entries = listFolder(folder, &l.error);
    for (const FolderEntry& e : l.entries) {
        if (e.isDirectory) continue;
        const bool candidate = std::any_of(extensions_.begin(), extensions_.end(),
                                           [&](const std::string& x) { return hasExtension(e.name, x); });
        if (candidate) l.stamped.push_back(e.name);
    }
    osStampFiles(folder, l.stamped, l.stamps, l.stampErrors);
    return l;
}

void TreeListing::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        pending_.wait(lock, [&] { return stop_ || !folders_.empty() || busy_ == 0; });
        if (stop_ || folders_.empty()) return;  // stopped, or every folder listed
        const std::string folder = std::move(folders_.back());
        folders_.pop_back();
        busy_++;
        lock.unlock();
        Listing l;
        try {
            l = listOne(folder);
        } catch (...) {
            l = Listing();  // out of memory: the walk lists the folder itself
            l.error = -1;
        }
        lock.lock();
        busy_--;
        size_t pushed = 0;
        if (l.error != -1) {
            if (recursive_) {
                // Sub-folders in reverse, so the first is taken next: roughly the walk's own order.
                for (auto e = l.entries.rbegin(); e != l.entries.rend(); ++e) {
                    if (e->isDirectory) {
                        folders_.push_back(folder + "/" + e->name);
                        pushed++;
                    }
                }
            }
            listings_.emplace(folder, std::move(l));
        }
        listed_.notify_one();  // only the walking thread waits for listings
        // Wake as many workers as there is new work, or all of them to end.
        if (folders_.empty() && busy_ == 0) {
            pending_.notify_all();
        } else if (pushed == 1) {
            pending_.notify_one();
        } else if (pushed > 1) {
            pending_.notify_all();
        }
    }
}

std::vector<FolderEntry> TreeListing::list(const std::string& folder, int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    listed_.wait(lock, [&] { return listings_.count(folder) != 0 || (folders_.empty() && busy_ == 0); });
    auto it = listings_.find(folder);
    if (it == listings_.end()) {
        lock.unlock();
        Listing l = listOne(folder);
        lock.lock();
        it = listings_.emplace(folder, std::move(l)).first;
    }
    if (error != nullptr) *error = it->second.error;
    // The walk takes this folder's files next: stamp finds them here without the lock.
    last_ = &it->second;
    lastFolder_ = folder;
    return it->second.entries;
}

std::optional<osFileStamp> TreeListing::stamp(const std::string& path, int* error) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        // The walk asks folder by folder: the folder it listed last is most
        // often the one, and a listing once stored never changes.
        const std::string_view folder(path.data(), slash);
        if (last_ == nullptr || lastFolder_ != folder) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = listings_.find(std::string(folder));
            last_ = it != listings_.end() ? &it->second : nullptr;
            lastFolder_ = folder;
        }
        if (last_ != nullptr) {
            const Listing& l = *last_;
            const std::string_view name(path.data() + slash + 1, path.size() - slash - 1);
            const auto at = std::lower_bound(l.stamped.begin(), l.stamped.end(), name,
                                             [](const std::string& a, std::string_view b) { return a < b; });
            if (at != l.stamped.end() && *at == name) {
                const size_t i = size_t(at - l.stamped.begin());
                if (error != nullptr) *error = l.stampErrors[i];
                if (l.stampErrors[i] != 0) return std::nullopt;
                return l.stamps[i];
            }
        }
    }
    osFileStamp s;
    const int rc = osStampFile(path, s);
    if (error != nullptr) *error = rc;
    if (rc != 0) return std::nullopt;
    return s;
}
