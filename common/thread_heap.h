// Growing a thread's malloc heap in one step before a burst of allocations.
#pragma once

#include <cstddef>

namespace kivo {

// glibc grows the heap of a thread's own arena a page at a time, one
// mprotect() call each: some two thousand calls for the reminders of a
// large list. Taking and returning one large block first grows it at once;
// the tools' trim threshold keeps it grown. Only address space is taken:
// pages are touched when used.
void reserveThreadHeap(std::size_t bytes = 8 << 20);

}  // namespace kivo
