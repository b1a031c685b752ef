// Folder trees listed on worker threads ahead of a walk that takes the
// listings in its own order, with the stamps of the files it may take.
//
// The workers list each root and (recursive) every directory below it, as
// listFolder lists them, and stat each entry that ends in one of the
// extensions, the folder opened once for all of them. The walking thread asks
// for a folder's listing when its walk comes to it and waits for it if no
// worker has got there yet. A walk that asks for a folder no worker lists
// (none should) gets it listed there and then.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "library/folderlist.h"
#include "platform/filestamp.h"

class TreeListing {
public:
    // REQUIRES: jobs >= 1; roots are normal paths.
    TreeListing(const std::vector<std::string>& roots, bool recursive, const std::vector<std::string>& extensions,
                int jobs);
    // Stops the workers (a folder being listed is finished first) and waits for them.
    ~TreeListing();
    TreeListing(const TreeListing&) = delete;
    TreeListing& operator=(const TreeListing&) = delete;

    // folder's entries, as listFolder gives them.
    std::vector<FolderEntry> list(const std::string& folder, int* error);
    // The stamp of the file at path, taken when its folder was listed, or now
    // when it was not (*error: 0 or the system's error code).
    std::optional<osFileStamp> stamp(const std::string& path, int* error = nullptr);

private:
    struct Listing {
        std::vector<FolderEntry> entries;
        int error = 0;
        std::vector<std::string> stamped;  // names, in byte order
        std::vector<osFileStamp> stamps;
        std::vector<int> stampErrors;
    };
    void work();
    Listing listOne(const std::string& folder);

    const bool recursive_;
    const std::vector<std::string> extensions_;
    std::mutex mutex_;
    std::condition_variable pending_;  // workers wait for folders to list
    std::condition_variable listed_;   // the walking thread waits for a listing
    std::deque<std::string> folders_;  // to list, the next one at the back
    int busy_ = 0;                     // workers listing a folder
    bool stop_ = false;
    std::unordered_map<std::string, Listing> listings_;  // never erased: pointers into it stay valid
    // The listing of lastFolder_, for stamp; only the walking thread uses them.
    const Listing* last_ = nullptr;
    std::string lastFolder_;
    std::vector<std::thread> workers_;
};
