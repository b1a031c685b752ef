/*
 * Wraps strtoull with checks for null, empty text, a leading minus, overflow, trailing characters
 * and the caller's maximum.
 */
#include "bench/args.h"

#include <cerrno>
#include <cstdlib>

bool parseUnsigned(const char* s, uint64_t max, uint64_t& out) {
    if (s == nullptr || *s == '\0' || *s == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}
