// One operating-system file reached by positioned transfers.
//
// Result codes: 0 success; osShortTransfer (all bits set) when fewer bytes than
// asked were transferred, including a read at or past the end of the file;
// otherwise the system's error number. errno becomes a result code in exactly one
// place (osResultFromErrno), and result codes become texts in osErrorText.
//
// A read-write open takes an exclusive non-waiting lock on the file and a
// read-only open a shared one, so a second opener for writing fails instead of
// corrupting the file; the lock lives as long as the descriptor (the kernel's
// lock: a process that dies holds nothing). A truncating open takes the lock
// before it truncates, so it cannot destroy a file that is open elsewhere. A
// lock held elsewhere fails the open with EWOULDBLOCK; nothing waits here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t osShortTransfer = 0xFFFFFFFFu;

uint32_t osResultFromErrno(int error);
// Text for a result code: "No error", "Transfer less bytes than specified" or the
// system's message ("unknown error %u" when it has none).
std::string osErrorText(uint32_t code);

// Whole-file locks of the open file description (flock).
enum osLockMode : int { osUnlocked = 0, osSharedLock = 1, osExclusiveLock = 2 };

// Who holds a lock on the file at name that a new opener would meet: nobody,
// a writer (an exclusive lock) or readers (shared locks only). A missing file
// is held by nobody.
enum class osLockHolder { nobody, writer, readers };
osLockHolder osWhoHoldsLock(const char* name);

// Which file the name names now (device and inode), or 0 when none: a file
// replaced under the same name (a rename over it) gets another identity.
uint64_t osFileIdentity(const char* name);

// Renames from to to, replacing to atomically when it exists.
uint32_t osRenameFile(const char* from, const char* to);
// Removes the file at name; a missing file is no error.
uint32_t osRemoveFile(const char* name);
// Forces the folder that holds the file at name (its entries: a rename or a
// new file) onto the storage device.
uint32_t osFlushFolderOf(const char* name);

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
    // Changes the lock held on the file without waiting: EWOULDBLOCK when
    // another holder's lock conflicts (the lock held before may then be lost:
    // a conversion is not atomic).
    uint32_t lock(osLockMode mode);
    // Removes the file from its folder when this open created it (a new file
    // whose making failed part way); call before close, while the lock still
    // keeps other openers out. Openers that opened the name before meet a
    // removed file once they hold the lock and open the name again.
    uint32_t removeIfCreated();
    bool isOpen() const { return fd_ >= 0; }
    // True when this open made the file.
    bool created() const { return created_; }
    // True while transfers bypass the system's file cache.
    bool isDirect() const { return direct_; }

private:
    // Direct transfers need aligned buffers, positions and sizes; a request that is
    // not aligned turns direct transfers off for the rest of the file's life.
    void prepareTransfer(uint64_t position, const void* buffer, size_t size);

    int fd_ = -1;
    bool direct_ = false;
    bool created_ = false;
    std::string name_;  // kept only while created_, for removeIfCreated
};
