// dbFile: the database file, a thin object over one operating-system file that
// transfers bytes at 32-bit positions.
//
// Every operation returns a result code (dbFile::ok, dbFile::eof for a short
// transfer or a read at or past the end of the file, otherwise the system's
// error number) and never reports errors itself. Subclasses (segmented and
// striped files, test files) override the virtual operations; the slot order of
// the virtual operations is write, read, destructor, flush, close, setSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/file.h"

// What an open that failed because another process holds the file's lock
// reports (errDatabaseOpen), for every kind of file.
inline constexpr char dbLockedMessage[] = "Database file is locked by another process";

// Open attributes, a bit set.
enum dbFileAttributes : int {
    foReadOnly = 1,     // read access, shared with other readers; the file must exist
    foTruncate = 2,     // without foReadOnly: the file is created anew
    foSequential = 4,   // sequential-access hint (random-access without it)
    foNoBuffering = 8,  // transfers bypass the system's file cache where possible
};

class dbFile {
public:
    enum ResultCode : uint32_t {
        ok = 0,
        eof = 0xFFFFFFFFu,  // fewer bytes transferred than asked
    };

    dbFile();
    dbFile(const dbFile&) = delete;
    dbFile& operator=(const dbFile&) = delete;

    virtual uint32_t write(uint32_t position, const void* buffer, size_t size);
    virtual uint32_t read(uint32_t position, void* buffer, size_t size);
    // Closes the handle if it is open; an error is ignored.
    virtual ~dbFile();
    // Forces the data written so far onto the storage device.
    virtual uint32_t flush();
    // Closes the handle; a file already closed gives ok.
    virtual uint32_t close();
    // Sets the end of the file at size.
    virtual uint32_t setSize(uint32_t size);
    // Changes the whole-file lock without waiting (EWOULDBLOCK when another
    // holder's lock conflicts). Files that are not one plain file keep theirs.
    virtual uint32_t lock(osLockMode mode);
    // Removes the file when its open created it (see osFile::removeIfCreated);
    // files of other kinds remove nothing.
    virtual void removeIfCreated();

    // Not virtual: each subclass has its own open.
    uint32_t open(const char* name, int attributes);

    // Fills buffer with at most size - 1 characters and a NUL: "No error",
    // "Transfer less bytes than specified" or the system's text for the code.
    static void getErrorText(uint32_t code, char* buffer, size_t size);

protected:
    osFile file_;
    // Transfers are positioned and need no lock; subclasses that keep state of
    // their own may use it.
    std::mutex mutex_;
};
