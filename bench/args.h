// Command-line numbers of the benchmarks.
#pragma once

#include <cstdint>

// Parses a decimal number of at most max into out; false for an empty text,
// a sign, trailing characters or a value out of range (out is then unchanged).
bool parseUnsigned(const char* s, uint64_t max, uint64_t& out);
