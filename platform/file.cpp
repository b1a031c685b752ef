#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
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
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
        std::snprintf(buffer, sizeof buffer, "unknown error %u", code);
        return buffer;
    }
    return text;
}

osFile::~osFile() { close(); }

uint32_t osFile::open(const char* name, const OpenOptions& options) {
    if (fd_ >= 0) close();
    int flags = O_CLOEXEC;
    if (options.readOnly) {
        flags |= O_RDONLY;
    } else {
        flags |= O_RDWR | O_CREAT;
    }
    int fd = -1;
    bool direct = false;
    if (options.noBuffering) {
        fd = ::open(name, flags | O_DIRECT, 0644);
        // Some file systems refuse direct transfers; the attribute is only a hint.
        if (fd >= 0) direct = true;
        else if (errno != EINVAL) return osResultFromErrno(errno);
    }
    if (fd < 0) {
        fd = ::open(name, flags, 0644);
        if (fd < 0) return osResultFromErrno(errno);
    }
    if (::flock(fd, (options.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return osResultFromErrno(error);
    }
    if (options.truncate && !options.readOnly) {
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            return osResultFromErrno(error);
        }
    }
    (void)::posix_fadvise(fd, 0, 0, options.sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
    fd_ = fd;
    direct_ = direct;
    return 0;
}

void osFile::prepareTransfer(uint64_t position, const void* buffer, size_t size) {
    if (!direct_) return;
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
    fd_ = -1;
    direct_ = false;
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
