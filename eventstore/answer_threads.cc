#include "eventstore/answer_threads.h"

#include <utility>

namespace kivo {

void AnswerThreads::spawn(std::function<void()> answer) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(answer));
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
