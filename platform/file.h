// One operating-system file reached by positioned transfers.
//
// Result codes: 0 success; osShortTransfer (all bits set) when fewer bytes than
// asked were transferred, including a read at or past the end of the file;
// otherwise the system's error number. errno becomes a result code in exactly one
// place (osResultFromErrno), and result codes become texts in osErrorText.
//
// A read-write open takes an exclusive non-waiting lock on the file and a
// read-only open a shared one, so a second opener for writing fails instead of
// corrupting the file; the lock lives as long as the descriptor. A truncating
// open takes the lock before it truncates, so it cannot destroy a file that is
// open elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t osShortTransfer = 0xFFFFFFFFu;

uint32_t osResultFromErrno(int error);
// Text for a result code: "No error", "Transfer less bytes than specified" or the
// system's message ("unknown error %u" when it has none).
std::string osErrorText(uint32_t code);

class osFile {
public:
    struct OpenOptions {
        bool readOnly = false;
        bool truncate = false;
        bool sequential = false;
        bool noBuffering = false;
    };

    osFile() = default;
    ~osFile();
    osFile(const osFile&) = delete;
    osFile& operator=(const osFile&) = delete;

    uint32_t open(const char* name, const OpenOptions& options);
    // Transfers loop over partial transfers and EINTR.
    uint32_t read(uint64_t position, void* buffer, size_t size);
    uint32_t write(uint64_t position, const void* buffer, size_t size);
    uint32_t flush();
    // Closing a closed file gives 0.
    uint32_t close();
    uint32_t setSize(uint64_t size);
    bool isOpen() const { return fd_ >= 0; }
    // True while transfers bypass the system's file cache.
    bool isDirect() const { return direct_; }

private:
    // Direct transfers need aligned buffers, positions and sizes; a request that is
    // not aligned turns direct transfers off for the rest of the file's life.
    void prepareTransfer(uint64_t position, const void* buffer, size_t size);

    int fd_ = -1;
    bool direct_ = false;
};
