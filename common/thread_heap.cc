#include "common/thread_heap.h"

#include <cstdlib>

namespace kivo {

void reserveThreadHeap(std::size_t bytes) {
  // Through a volatile pointer: the compiler may drop a malloc() whose
  // block is only freed.
  void* volatile block = std::malloc(bytes);
  std::free(block);
}

}  // namespace kivo
