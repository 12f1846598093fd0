#include "eventstore/answer_threads.h"

#include <utility>

#include "common/thread_heap.h"

namespace kivo {

void AnswerThreads::spawn(std::function<void()> answer) {
  std::lock_guard lock(mutex_);
  // An answer builds the store's reply (thousands of reminders, say).
  threads_.emplace_back([answer = std::move(answer)] {
    reserveThreadHeap();
    answer();
  });
}

void AnswerThreads::joinAll() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    // Joined without the lock: an answer may spawn another.
    for (std::thread& thread : running) thread.join();
  }
}

}  // namespace kivo
