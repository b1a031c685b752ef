// Page-aligned, zero-filled memory from the virtual-memory allocator, and the
// machine figures that size the page cache and worker pools.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns committed zero-filled memory aligned to the system page, or nullptr
// when the system refuses. Release with freePages and the same size.
void* allocatePages(size_t size);
void freePages(void* address, size_t size);

// Total physical memory in bytes (0 when unknown).
uint64_t physicalMemorySize();
// Number of processors (at least 1).
unsigned processorCount();
