// Database files spread over several operating-system files.
//
// dbMultiFile cuts the database's byte range into consecutive segments, one per
// file; the last segment takes everything beyond the others and grows as needed.
// dbRaidFile deals fixed-size blocks out to its segments in turn. Both are used
// through dbFile's virtual operations, so the page cache cannot tell them from a
// plain file. A transfer that lies inside one segment or one block is passed
// through as one call; only a transfer that crosses a boundary is split.
//
// A configuration file (a database name beginning with '@' names one) lists the
// segments; dbOpenConfiguredFile reads it and opens the right kind of file.
//
// Result codes are those of dbFile; an error of a segment file is returned
// unchanged. Nothing here reports or throws, and nothing here locks: the
// segment array does not change between open and close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/file.h"

// One segment as listed by a configuration: the file's name, the segment's size
// in 8,192-byte pages (ignored for the last segment and for striped files) and
// the byte offset in its file where the segment's data begins.
struct dbSegmentSpec {
    std::string name;
    uint32_t pages = 0;
    uint32_t offset = 0;
};

class dbMultiFile : public dbFile {
public:
    static constexpr size_t maxSegments = 64;
    static constexpr uint32_t segmentPageSize = 8192;

    // One segment's file. Its transfers take positions in its own file.
    class dbFileSegment : public dbFile {
    public:
        uint32_t size = 0;    // bytes of the database's range that the segment holds
        uint32_t offset = 0;  // bytes: where the segment's data begins in its file

        // Opens the segment's file; test segments override it.
        virtual uint32_t open(const char* name, int attributes) { return dbFile::open(name, attributes); }
    };

    dbMultiFile();

    // Virtual operations in the slot order of dbFile.
    uint32_t write(uint32_t position, const void* buffer, size_t size) override;
    uint32_t read(uint32_t position, void* buffer, size_t size) override;
    ~dbMultiFile() override;
    // Flushes the segments from the last to the first; the first error is
    // returned at once.
    uint32_t flush() override;
    // Closes the segments from the last to the first. On an error the segment
    // array stays (a later close retries the segments still open); once all are
    // closed the array is destroyed. Without an array: ok.
    uint32_t close() override;
    // The segments' sizes are fixed by the configuration: does nothing.
    uint32_t setSize(uint32_t size) override;

    // Creates the segment array and opens the segment files from the last to the
    // first, each with attributes, except that a segment whose layout cannot be
    // transferred unbuffered is opened without foNoBuffering, and that foTruncate
    // empties a segment's file only from the segment's offset on (the bytes
    // before it are not the database's). When one fails, the segments already
    // opened are closed, the array is destroyed and its result is returned.
    // Every segment but the last must hold fewer than 4 GB (pages x 8,192 fits
    // 32 bits), else EINVAL; the last one's size is not used.
    // REQUIRES: not open.
    uint32_t open(const std::vector<dbSegmentSpec>& segments, int attributes);

    size_t segmentCount() const { return segments_.size(); }
    const dbFileSegment& segment(size_t i) const { return *segments_[i]; }

protected:
    // Makes the object of one segment before it is opened; test files override
    // it to record or fail the segment's transfers.
    virtual std::unique_ptr<dbFileSegment> createSegment(size_t index);
    // Whether a segment's transfers can bypass the file cache: unbuffered
    // transfers must start at device-block multiples in the segment's file.
    virtual bool allowsNoBuffering(const dbFileSegment& segment) const;

    // Transfers size bytes at pos in segment s; pos is a 64-bit position so that
    // a segment offset cannot wrap a position around to the file's start.
    uint32_t transfer(dbFileSegment& s, bool isWrite, uint64_t pos, void* buffer, size_t size);

    std::vector<std::unique_ptr<dbFileSegment>> segments_;  // empty: no array

private:
    uint32_t segmentedTransfer(bool isWrite, uint32_t position, void* buffer, size_t size);
};

class dbRaidFile : public dbMultiFile {
public:
    static constexpr uint32_t defaultBlockSize = 1048576;

    // A block size of 0 makes every transfer fail with EINVAL.
    explicit dbRaidFile(uint32_t raidBlockSize = defaultBlockSize);

    // Block k of the database (B = raidBlockSize bytes at k x B) lies in segment
    // k mod n at (k / n) x B + that segment's offset.
    uint32_t write(uint32_t position, const void* buffer, size_t size) override;
    uint32_t read(uint32_t position, void* buffer, size_t size) override;

    uint32_t raidBlockSize() const { return raidBlockSize_; }

protected:
    bool allowsNoBuffering(const dbFileSegment& segment) const override;

private:
    uint32_t stripedTransfer(bool isWrite, uint32_t position, void* buffer, size_t size);

    uint32_t raidBlockSize_;
};

// What a configuration file says.
struct dbConfiguration {
    bool striped = false;
    uint32_t raidBlockSize = dbRaidFile::defaultBlockSize;
    std::vector<dbSegmentSpec> segments;
};

// Reads a configuration: entries separated by white space, each a name of at
// most 1,023 characters optionally followed by a decimal integer. Returns null on
// success, else the message that the database's open reports as errDatabaseOpen
// ("Too much segments", "Segment size was not specified", "Invalid segment size",
// "segment size should not be specified for raid", "File should have at least
// one segment", "Failed to create database file" for a longer name, or "Failed
// to open database configuration file" when the text cannot be read to its
// end). Segment names are returned as written.
const char* dbReadConfiguration(std::FILE* in, dbConfiguration& out);

// Reads the configuration file configName, with relative segment names taken
// relative to its folder. Returns null on success, else the message above (or
// "Failed to open database configuration file" when it cannot be opened).
const char* dbReadConfigurationFile(const char* configName, dbConfiguration& out);

// Reads the configuration file configName and opens the segmented or striped file
// it describes with attributes for every segment. A relative segment name is
// taken relative to the configuration file's folder. On failure returns null and
// sets *errorMessage to the errDatabaseOpen message (the messages above, or
// "Failed to create database file" when a segment file cannot be opened).
std::unique_ptr<dbFile> dbOpenConfiguredFile(const char* configName, int attributes, const char** errorMessage);
