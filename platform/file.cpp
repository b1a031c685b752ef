/*
 * Keeps one file behind a descriptor and turns each failing system call into a result code. An
 * open gets the descriptor, takes a non-waiting flock, checks that the name still leads to the
 * locked file, and only then truncates and fills the members. Reads and writes pass explicit
 * positions, so they depend on no current file offset, and go through prepareTransfer before each
 * system call. A negative fd_ means closed. The free functions work on names and need no open
 * osFile.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Must stay a power of two, because prepareTransfer subtracts one from it to get a bit mask.
constexpr uintptr_t directAlignment = 4096;
}

uint32_t osResultFromErrno(int error) {
    if (error == 0) return 0;
    return static_cast<uint32_t>(error);
}

std::string osErrorText(uint32_t code) {
    if (code == 0) return "No error";
    if (code == osShortTransfer) return "Transfer less bytes than specified";
    char buffer[256];
    buffer[0] = '\0';
    // The GNU variant may return a static string instead of filling the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    // For a number without a message the C library answers with text starting "Unknown error",
    // which is 13 characters long. Such answers are replaced by one fixed wording, so 987654 gives
    // "unknown error 987654".
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
        std::snprintf(buffer, sizeof buffer, "unknown error %u", code);
        return buffer;
    }
    return text;
}

osFile::~osFile() { close(); }

namespace {

// True when fd is still the file that name names: it was not removed or
// replaced between the open of the name and the lock.
bool namesSameFile(int fd, const char* name) {
    struct stat held, named;
    // A name that no longer exists counts as a mismatch, which sends open round its loop again.
    if (::fstat(fd, &held) != 0 || ::stat(name, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Repeats the call when a signal interrupts it. On failure errno is left as flock set it, and
// callers read it.
int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

uint32_t osFile::open(const char* name, const OpenOptions& options) {
    if (fd_ >= 0) close();
    const int access = O_CLOEXEC | (options.readOnly ? O_RDONLY : O_RDWR);
    // Each turn starts from the name again. A turn is repeated when another opener changed what
    // the name leads to; every other outcome returns.
    for (;;) {
        bool direct = false;
        bool created = false;
        int fd = -1;
        if (options.noBuffering) {
            fd = ::open(name, access | O_DIRECT);
            // Some file systems refuse direct transfers; the attribute is only a hint.
            if (fd >= 0) direct = true;
            else if (errno != EINVAL && errno != ENOENT) return osResultFromErrno(errno);
        }
        // Reached without a descriptor when direct transfers were not asked for, were refused with
        // EINVAL, or the file is missing. In the last case this open fails with ENOENT too, which
        // leads on to the creation below.
        if (fd < 0) fd = ::open(name, access);
        if (fd < 0 && errno == ENOENT && !options.readOnly) {
            // Made with O_EXCL so that this open knows the file is its own.
            fd = ::open(name, access | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another opener made it meanwhile
            created = fd >= 0;
            if (created && options.noBuffering) {
                // O_DIRECT is added after the creation, so a file system that refuses it still
                // leaves a usable descriptor, and direct stays false.
                const int flags = ::fcntl(fd, F_GETFL);
                direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
            }
        }
        if (fd < 0) return osResultFromErrno(errno);
        if (flockRetrying(fd, (options.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return osResultFromErrno(error);
        }
        // Between the open and the lock another process may have removed the file or renamed a new
        // one over it. The lock would then guard a file that no name reaches, while the next
        // opener locks a different one.
        if (!created && !namesSameFile(fd, name)) {
            ::close(fd);
            continue;
        }
        // Must come after the lock and the name check, so the contents of a file in use elsewhere
        // survive a refused open. A read-only open ignores truncate.
        if (options.truncate && !options.readOnly) {
            if (::ftruncate(fd, 0) != 0) {
                const int error = errno;
                ::close(fd);
                return osResultFromErrno(error);
            }
        }
        (void)::posix_fadvise(fd, 0, 0, options.sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
        // The members change only here, once nothing can fail any more, so a failed open leaves
        // the object closed.
        fd_ = fd;
        direct_ = direct;
        created_ = created;
        name_ = created ? name : "";
        return 0;
    }
}

uint32_t osFile::lock(osLockMode mode) {
    if (fd_ < 0) return osResultFromErrno(EBADF);
    // LOCK_NB goes with both lock modes but not with the unlock, which has nothing to wait for.
    const int operation = mode == osUnlocked ? LOCK_UN : (mode == osSharedLock ? LOCK_SH : LOCK_EX) | LOCK_NB;
    return flockRetrying(fd_, operation) == 0 ? 0 : osResultFromErrno(errno);
}

uint32_t osFile::removeIfCreated() {
    if (fd_ < 0 || !created_) return 0;
    // Cleared before the unlink, so a second call returns 0 and cannot remove a file that has
    // since taken the name.
    created_ = false;
    const std::string name = std::move(name_);
    name_.clear();
    return ::unlink(name.c_str()) == 0 ? 0 : osResultFromErrno(errno);
}

uint64_t osFileIdentity(const char* name) {
    struct stat st;
    if (::stat(name, &st) != 0) return 0;
    return (uint64_t(st.st_dev) << 40) ^ uint64_t(st.st_ino) ^ 1;
}

uint32_t osRenameFile(const char* from, const char* to) {
    return ::rename(from, to) == 0 ? 0 : osResultFromErrno(errno);
}

uint32_t osRemoveFile(const char* name) {
    return ::unlink(name) == 0 || errno == ENOENT ? 0 : osResultFromErrno(errno);
}

uint32_t osFlushFolderOf(const char* name) {
    std::string folder(name);
    const size_t slash = folder.rfind('/');
    // "a/b/db" gives "a/b", "db" gives "." and "/db" gives "/".
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osResultFromErrno(errno);
    const uint32_t result = ::fsync(fd) == 0 ? 0 : osResultFromErrno(errno);
    ::close(fd);
    return result;
}

// Probes with its own descriptor. A refused shared lock means that someone holds an exclusive one.
// If the shared lock is granted but the exclusive one refused, others hold shared locks: with two
// readers the first call succeeds and the second fails, giving readers. Closing the descriptor
// drops whatever lock the probe got.
osLockHolder osWhoHoldsLock(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osLockHolder::nobody;
    osLockHolder holder = osLockHolder::nobody;
    if (flockRetrying(fd, LOCK_SH | LOCK_NB) != 0) {
        holder = errno == EWOULDBLOCK ? osLockHolder::writer : osLockHolder::nobody;
    } else if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        holder = errno == EWOULDBLOCK ? osLockHolder::readers : osLockHolder::nobody;
    }
    ::close(fd);
    return holder;
}

void osFile::prepareTransfer(uint64_t position, const void* buffer, size_t size) {
    if (!direct_) return;
    // Or-ing the three values lets one test check them all, since a low bit set in any of them
    // survives. Position 8192 with size 4096 and an aligned buffer leaves the low 12 bits zero;
    // position 3 does not.
    if ((reinterpret_cast<uintptr_t>(buffer) | position | size) & (directAlignment - 1)) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) direct_ = false;
    }
}

uint32_t osFile::read(uint64_t position, void* buffer, size_t size) {
    if (fd_ < 0) return osResultFromErrno(EBADF);
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        // After a partial transfer the rest may no longer be aligned.
        prepareTransfer(position, p, size);
        const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return osResultFromErrno(errno);
        }
        // Zero bytes means the end of the file. The bytes read before it are already in the
        // buffer, but the caller is not told how many there are.
        if (n == 0) return osShortTransfer;
        p += n;
        position += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

uint32_t osFile::write(uint64_t position, const void* buffer, size_t size) {
    if (fd_ < 0) return osResultFromErrno(EBADF);
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        prepareTransfer(position, p, size);
        const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return osResultFromErrno(errno);
        }
        if (n == 0) return osShortTransfer;
        p += n;
        position += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

uint32_t osFile::flush() {
    if (fd_ < 0) return osResultFromErrno(EBADF);
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) return osResultFromErrno(errno);
    }
    return 0;
}

uint32_t osFile::close() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    // The members are reset before the system call, so the object counts as closed whatever that
    // call returns.
    fd_ = -1;
    direct_ = false;
    created_ = false;
    name_.clear();
    // The descriptor is gone after close even when it reports an error; retrying
    // could close a descriptor that another thread has been given meanwhile.
    if (::close(fd) != 0 && errno != EINTR) return osResultFromErrno(errno);
    return 0;
}

uint32_t osFile::setSize(uint64_t size) {
    if (fd_ < 0) return osResultFromErrno(EBADF);
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return osResultFromErrno(errno);
    }
    return 0;
}
