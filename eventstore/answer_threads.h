// The threads on which a store delivers its answers (access, fetches), joined before the store goes.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo {

// Each answer runs once on a thread of its own, as the handlers of the store
// contract expect: never on the caller's. The owner joins them all before
// it frees what they use; a handler may start another answer meanwhile.
// Safe to use from several threads.
class AnswerThreads {
 public:
  AnswerThreads() = default;
  AnswerThreads(const AnswerThreads&) = delete;
  AnswerThreads& operator=(const AnswerThreads&) = delete;
  ~AnswerThreads() { joinAll(); }

  void spawn(std::function<void()> answer);

  // Waits for every answer started so far, and for those they start.
  void joinAll();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace kivo
