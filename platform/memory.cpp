/*
 * Gets memory straight from the kernel with mmap and reports the machine's memory, limits and
 * processors. Nothing here throws for a refusal: callers get nullptr, 0 or a usable default.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

void* allocatePages(size_t size) {
    // mmap rejects a length of zero, so an empty request still gets a page. freePages makes the
    // same substitution.
    if (size == 0) size = 1;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freePages(void* address, size_t size) {
    if (address != nullptr) ::munmap(address, size == 0 ? 1 : size);
}

void adviseDenseUse(void* address, size_t size) {
#ifdef MADV_HUGEPAGE
    if (address != nullptr && size != 0) (void)::madvise(address, size, MADV_HUGEPAGE);
#else
    (void)address;
    (void)size;
#endif
}

uint64_t physicalMemorySize() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t addressSpaceLimit() {
    // Starts at the largest value, so an unlimited or unreadable limit leaves it unchanged and the
    // smaller of two set limits wins.
    uint64_t limit = UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r {};
        if (::getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && uint64_t(r.rlim_cur) < limit) {
            limit = uint64_t(r.rlim_cur);
        }
    }
    return limit;
}

unsigned processorCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
