// What the file system says of a file that tells whether it changed: its
// size, modification time and inode (stat, following links).
//
// Nothing throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct osFileStamp {
    int64_t size = 0;        // bytes
    int64_t modifiedNs = 0;  // ns since the epoch
    int64_t inode = 0;
    bool operator==(const osFileStamp&) const = default;
};

// 0 with stamp set, or the system's error code.
int osStampFile(const std::string& path, osFileStamp& stamp);

// The stamps of names in folder, each name looked up from the folder opened
// once; errors[i] is 0 or the system's error code for names[i] (every one the
// folder's when it cannot be opened).
void osStampFiles(const std::string& folder, const std::vector<std::string>& names, std::vector<osFileStamp>& stamps,
                  std::vector<int>& errors);
