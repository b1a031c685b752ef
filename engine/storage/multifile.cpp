/*
 * Presents several segment files as one database file, laid out end to end or striped in blocks,
 * and reads the text configuration that lists them. dbOpenConfiguredFile() runs the whole path: it
 * parses the configuration, picks the plain or the striped class, and opens the segments. From
 * then on a read or write turns a logical position into a segment and a position in its file,
 * splits at segment or block borders, and goes through transfer(). The classes share segments_,
 * which open() fills and a successful close() empties; without segments, transfers and flush fail
 * with EBADF.
 */
#include "engine/storage/multifile.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/file.h"

namespace {

// Unbuffered transfers must start at multiples of the device block; 4,096 bytes
// covers the devices in use. Page sizes (8,192) are multiples of it already.
constexpr uint32_t noBufferingAlignment = 4096;

// The largest page count whose byte size fits a 32-bit position.
constexpr uint32_t maxSegmentPages = std::numeric_limits<uint32_t>::max() / dbMultiFile::segmentPageSize;

// A name of exactly 1,023 characters is accepted. readToken() stores one character more, so a
// longer name still shows up as too long.
constexpr size_t maxNameLength = 1023;

// String literals, so the pointers handed to callers stay valid and nobody frees them.
const char* const msgOpenConfiguration = "Failed to open database configuration file";
const char* const msgTooManySegments = "Too much segments";
const char* const msgSizeNotSpecified = "Segment size was not specified";
const char* const msgInvalidSize = "Invalid segment size";
const char* const msgSizeForRaid = "segment size should not be specified for raid";
const char* const msgNoSegments = "File should have at least one segment";
const char* const msgCreateFile = "Failed to create database file";

const char* const raidBlockSizeName = ".RaidBlockSize";

}  // namespace

// ---- dbMultiFile ----------------------------------------------------------

dbMultiFile::dbMultiFile() = default;

dbMultiFile::~dbMultiFile() = default;

std::unique_ptr<dbMultiFile::dbFileSegment> dbMultiFile::createSegment(size_t) {
    return std::make_unique<dbFileSegment>();
}

// The offset is added to the position of a transfer, so an offset of 512 would shift a page at
// 8,192 to 8,704, which is not a multiple of 4,096.
bool dbMultiFile::allowsNoBuffering(const dbFileSegment& segment) const {
    return segment.offset % noBufferingAlignment == 0;
}

// Needs an object without segments. On failure the segments opened so far are closed and segments_
// is left empty, so open() can be called again.
uint32_t dbMultiFile::open(const std::vector<dbSegmentSpec>& specs, int attributes) {
    assert(segments_.empty());
    if (!segments_.empty() || specs.empty() || specs.size() > maxSegments) return osResultFromErrno(EINVAL);
    // The last segment is left out because transfers don't look at its size: it takes whatever
    // lies past the others.
    for (size_t i = 0; i + 1 < specs.size(); i++) {
        if (specs[i].pages > maxSegmentPages) return osResultFromErrno(EINVAL);
    }

    std::vector<std::unique_ptr<dbFileSegment>> segments(specs.size());
    for (size_t i = 0; i < specs.size(); i++) {
        segments[i] = createSegment(i);
        // The last segment's size is never used; keep it from wrapping all the same.
        const uint32_t pages = specs[i].pages > maxSegmentPages ? maxSegmentPages : specs[i].pages;
        segments[i]->size = pages * segmentPageSize;
        segments[i]->offset = specs[i].offset;
    }
    segments_ = std::move(segments);

    for (size_t i = specs.size(); i-- > 0;) {
        dbFileSegment& s = *segments_[i];
        int segmentAttributes = attributes;
        // Works on a copy of the attributes, so one misaligned segment loses unbuffered access
        // without changing the others.
        if ((segmentAttributes & foNoBuffering) != 0 && !allowsNoBuffering(s)) {
            segmentAttributes &= ~foNoBuffering;
        }
        // Truncating discards the database's bytes only: what lies before the
        // segment's offset belongs to someone else and is kept.
        const bool keepPrefix = (segmentAttributes & foTruncate) != 0 &&
                                (segmentAttributes & foReadOnly) == 0 && s.offset != 0;
        // The file is opened without truncation and then cut to the offset. With an offset of
        // 8,192, the first 8,192 bytes stay and the database's part starts out empty.
        if (keepPrefix) segmentAttributes &= ~foTruncate;
        uint32_t rc = s.open(specs[i].name.c_str(), segmentAttributes);
        if (rc == ok && keepPrefix) rc = s.setSize(s.offset);
        // The failing segment is closed too, since its open may have succeeded and only setSize()
        // failed. Close results are dropped so that the caller gets the first error.
        if (rc != ok) {
            (void)s.close();
            for (size_t j = i + 1; j < segments_.size(); j++) (void)segments_[j]->close();
            segments_.clear();
            return rc;
        }
    }
    return ok;
}

uint32_t dbMultiFile::transfer(dbFileSegment& s, bool isWrite, uint64_t pos, void* buffer, size_t size) {
    // A position past 4 GB cannot be passed on; wrapping it would land the
    // bytes at the start of the segment's file.
    if (pos > std::numeric_limits<uint32_t>::max()) return osResultFromErrno(EFBIG);
    const uint32_t p = static_cast<uint32_t>(pos);
    return isWrite ? s.write(p, buffer, size) : s.read(p, buffer, size);
}

// Walks the segments, taking each size off the position until it falls inside one. If the first
// segment holds 16,384 bytes, a transfer of 8,192 at 12,288 puts 4,096 bytes there and the other
// 4,096 at the start of the second. An error in a later piece leaves the earlier ones done.
uint32_t dbMultiFile::segmentedTransfer(bool isWrite, uint32_t position, void* buffer, size_t size) {
    if (segments_.empty()) return osResultFromErrno(EBADF);
    char* b = static_cast<char*>(buffer);
    uint64_t p = position;
    const size_t last = segments_.size() - 1;
    for (size_t i = 0; i < last; i++) {
        dbFileSegment& s = *segments_[i];
        if (p < s.size) {
            if (p + size <= s.size) return transfer(s, isWrite, uint64_t(s.offset) + p, b, size);
            const size_t chunk = static_cast<size_t>(s.size - p);
            const uint32_t rc = transfer(s, isWrite, uint64_t(s.offset) + p, b, chunk);
            if (rc != ok) return rc;
            b += chunk;
            size -= chunk;
            // The rest continues at the first database byte of the next segment, which may itself
            // be too short and split the transfer again.
            p = 0;
        } else {
            p -= s.size;
        }
    }
    // No upper bound is checked here, so the last segment is the one that takes the file's growth.
    dbFileSegment& s = *segments_[last];
    return transfer(s, isWrite, uint64_t(s.offset) + p, b, size);
}

// The cast only lets both directions share one routine; with isWrite true the buffer goes to the
// segment's write().
uint32_t dbMultiFile::write(uint32_t position, const void* buffer, size_t size) {
    return segmentedTransfer(true, position, const_cast<void*>(buffer), size);
}

uint32_t dbMultiFile::read(uint32_t position, void* buffer, size_t size) {
    return segmentedTransfer(false, position, buffer, size);
}

uint32_t dbMultiFile::flush() {
    if (segments_.empty()) return osResultFromErrno(EBADF);
    for (size_t i = segments_.size(); i-- > 0;) {
        const uint32_t rc = segments_[i]->flush();
        if (rc != ok) return rc;
    }
    return ok;
}

// segments_ is cleared only after all closes succeed. After an error the object still counts as
// open, and open() refuses it.
uint32_t dbMultiFile::close() {
    for (size_t i = segments_.size(); i-- > 0;) {
        const uint32_t rc = segments_[i]->close();
        if (rc != ok) return rc;
    }
    segments_.clear();
    return ok;
}

// The requested size is ignored and no segment file is resized.
uint32_t dbMultiFile::setSize(uint32_t) { return ok; }

// ---- dbRaidFile -----------------------------------------------------------

dbRaidFile::dbRaidFile(uint32_t raidBlockSize) : raidBlockSize_(raidBlockSize) {}

// Blocks start at multiples of the block size in the segment files, so that size must be aligned
// as well. With 6,144, the second block of a segment would start at 6,144 past its offset, off the
// 4,096 grid.
bool dbRaidFile::allowsNoBuffering(const dbFileSegment& segment) const {
    return dbMultiFile::allowsNoBuffering(segment) && raidBlockSize_ % noBufferingAlignment == 0;
}

// Block k of the database lies in segment k % n, as block k / n of that file. With B = 16,384 and
// n = 3, position 50,000 is 848 bytes into block 3, so it maps to segment 0 at 16,384 + 848 =
// 17,232 plus the offset. Segment sizes play no part.
uint32_t dbRaidFile::stripedTransfer(bool isWrite, uint32_t position, void* buffer, size_t size) {
    if (segments_.empty()) return osResultFromErrno(EBADF);
    if (raidBlockSize_ == 0) return osResultFromErrno(EINVAL);
    // 64-bit arithmetic: B x n and the positions in the segment files may pass 4 GB.
    const uint64_t B = raidBlockSize_;
    const uint64_t n = segments_.size();
    char* b = static_cast<char*>(buffer);
    uint64_t p = position;
    for (;;) {
        const uint64_t inBlock = p % B;
        dbFileSegment& s = *segments_[(p / B) % n];
        const uint64_t pos = (p / (B * n)) * B + s.offset + inBlock;
        // With <=, a transfer that ends exactly at a block border finishes here instead of going
        // round again with nothing left.
        if (size <= B - inBlock) return transfer(s, isWrite, pos, b, size);
        const size_t chunk = static_cast<size_t>(B - inBlock);
        const uint32_t rc = transfer(s, isWrite, pos, b, chunk);
        if (rc != ok) return rc;
        b += chunk;
        p += chunk;
        size -= chunk;
    }
}

uint32_t dbRaidFile::write(uint32_t position, const void* buffer, size_t size) {
    return stripedTransfer(true, position, const_cast<void*>(buffer), size);
}

uint32_t dbRaidFile::read(uint32_t position, void* buffer, size_t size) {
    return stripedTransfer(false, position, buffer, size);
}

// ---- configuration --------------------------------------------------------

namespace {

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the next run of non-blank characters. Keeps at most maxNameLength + 1 of
// them, which is enough to tell that a name is too long. false at the end.
bool readToken(std::FILE* in, std::string& text) {
    text.clear();
    int c;
    do {
        c = std::getc(in);
    } while (c != EOF && isBlank(c));
    // A read error also ends up here, so callers must check ferror() to tell it from the end of
    // the file.
    if (c == EOF) return false;
    while (c != EOF && !isBlank(c)) {
        if (text.size() <= maxNameLength) text.push_back(static_cast<char>(c));
        // Reading goes on past the stored limit, so the tail of an overlong token isn't taken for
        // the next one.
        c = std::getc(in);
    }
    return true;
}

// outOfRange is kept apart from no so that an oversized number is refused as a size instead of
// being taken for the next segment's name.
enum class IntegerToken { no, yes, outOfRange };

// A decimal integer with an optional sign, and nothing else.
IntegerToken parseInteger(const std::string& text, int64_t& value) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size() || text.size() > maxNameLength) return IntegerToken::no;
    uint64_t magnitude = 0;
    bool overflow = false;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (c < '0' || c > '9') return IntegerToken::no;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so magnitude can't wrap. For a positive number,
        // 922337203685477580 may be followed by 7 but not by 8. The loop runs on after an overflow
        // because a later non-digit still makes the token a name.
        if (magnitude > (limit - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (overflow) return IntegerToken::outOfRange;
    // Negating while unsigned lets the smallest int64_t through, whose magnitude has no positive
    // int64_t counterpart.
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return IntegerToken::yes;
}

}  // namespace

// Reads entries of a name and an optional integer, one token ahead: a token that isn't an integer
// stays in next and becomes the following name. Returns null on success, otherwise a message, with
// out left unchanged.
const char* dbReadConfiguration(std::FILE* in, dbConfiguration& out) {
    dbConfiguration config;
    std::string name;
    std::string next;
    bool haveNext = readToken(in, next);
    while (haveNext) {
        name.swap(next);
        bool hasValue = false;
        int64_t value = 0;
        IntegerToken kind = IntegerToken::no;
        haveNext = readToken(in, next);
        if (haveNext) {
            kind = parseInteger(next, value);
            if (kind != IntegerToken::no) {
                hasValue = true;
                haveNext = readToken(in, next);
            }
        }
        // A read error must not pass for the end of the list: fewer segments
        // than written would put the database's bytes in the wrong places.
        if (std::ferror(in)) return msgOpenConfiguration;

        if (config.segments.size() >= dbMultiFile::maxSegments) return msgTooManySegments;
        uint32_t v = 0;
        // The first entry decides the layout: "a b" is striped, while "a 100 b" runs end to end
        // with b taking the rest.
        if (!hasValue) {
            if (config.segments.empty()) {
                config.striped = true;
            } else if (!config.striped && config.segments.back().pages == 0) {
                return msgSizeNotSpecified;
            }
        } else {
            v = static_cast<uint32_t>(static_cast<uint64_t>(value));
            if (kind == IntegerToken::outOfRange || v == 0) return msgInvalidSize;
            // Checked before the name is looked at, so the block size entry must come before the
            // first unsized segment and can't be repeated.
            if (config.striped) return msgSizeForRaid;
        }
        if (name == raidBlockSizeName) {
            // Without a number the block size would be 0, with which no striped
            // transfer can work.
            if (v == 0) return msgInvalidSize;
            config.raidBlockSize = v;
            config.striped = true;
            continue;
        }
        if (name.size() > maxNameLength) return msgCreateFile;
        dbSegmentSpec segment;
        segment.pages = v;
        // "data[4096]" gives the name "data" and offset 4,096. The number has to be read before
        // resize() cuts it off.
        const size_t bracket = name.find('[');
        if (bracket != std::string::npos) {
            // The text after '[' is a decimal number; the closing bracket is optional.
            const long long offset = std::strtoll(name.c_str() + bracket + 1, nullptr, 10);
            segment.offset = static_cast<uint32_t>(static_cast<unsigned long long>(offset));
            name.resize(bracket);
        }
        segment.name = name;
        config.segments.push_back(std::move(segment));
    }
    // Covers a failure on the very first token, where the loop doesn't run and the list would
    // merely seem empty.
    if (std::ferror(in)) return msgOpenConfiguration;
    if (config.segments.empty()) return msgNoSegments;
    if (!config.striped) {
        // A segment of 4 GB or more would wrap its byte size; only the last
        // segment's size goes unused.
        for (size_t i = 0; i + 1 < config.segments.size(); i++) {
            if (config.segments[i].pages > maxSegmentPages) return msgInvalidSize;
        }
    }
    out = std::move(config);
    return nullptr;
}

const char* dbReadConfigurationFile(const char* configName, dbConfiguration& out) {
    std::FILE* in = configName != nullptr ? std::fopen(configName, "r") : nullptr;
    if (in == nullptr) return msgOpenConfiguration;
    dbConfiguration config;
    const char* error = dbReadConfiguration(in, config);
    std::fclose(in);
    if (error != nullptr) return error;

    // Relative segment names belong to the configuration's folder, so that the
    // same configuration finds the same segments from any working folder.
    const std::string configPath = configName;
    const size_t slash = configPath.rfind('/');
    if (slash != std::string::npos) {
        // For "/db/main.cfg", the segment "a.seg" becomes "/db/a.seg". A configuration name
        // without a slash leaves the segment names as written.
        const std::string folder = configPath.substr(0, slash + 1);
        for (dbSegmentSpec& s : config.segments) {
            if (s.name.empty() || s.name[0] != '/') s.name = folder + s.name;
        }
    }
    out = std::move(config);
    return nullptr;
}

// Returns the opened file, owned by the caller, or null with the reason in *errorMessage.
// errorMessage may be null; otherwise it is reset first, so it holds null after success.
std::unique_ptr<dbFile> dbOpenConfiguredFile(const char* configName, int attributes, const char** errorMessage) {
    const char* unused = nullptr;
    const char** message = errorMessage != nullptr ? errorMessage : &unused;
    *message = nullptr;

    dbConfiguration config;
    if (const char* error = dbReadConfigurationFile(configName, config)) {
        *message = error;
        return nullptr;
    }

    std::unique_ptr<dbMultiFile> file;
    // A lone segment without a size is marked striped by the parser, but with n = 1 the striped
    // formula reduces to offset + position, which is what the plain class computes.
    if (config.segments.size() == 1 || !config.striped) {
        file = std::make_unique<dbMultiFile>();
    } else {
        file = std::make_unique<dbRaidFile>(config.raidBlockSize);
    }
    if (const uint32_t rc = file->open(config.segments, attributes); rc != dbFile::ok) {
        *message = rc == uint32_t(EWOULDBLOCK) ? dbLockedMessage : msgCreateFile;
        return nullptr;
    }
    return file;
}
