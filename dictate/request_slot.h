// RequestSlot: the current recognition request, shared by the main and audio threads.
#pragma once

#include <memory>
#include <mutex>

#include "dictate/recognition_request.h"

namespace kivo {

// The current recognition request, handed between the main thread, which
// replaces it, and the audio thread, which appends to it. get() gives the
// caller its own reference, so a request replaced meanwhile stays valid
// until the caller is done with it. The lock is held only to copy or swap
// the pointer; nothing is allocated under it.
class RequestSlot {
 public:
  std::shared_ptr<RecognitionRequest> get() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

  void set(std::shared_ptr<RecognitionRequest> request) {
    {
      std::lock_guard lock(mutex_);
      request_.swap(request);
    }
    // The previous request is released here, outside the lock.
  }

  explicit operator bool() const { return get() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RecognitionRequest> request_;
};

}  // namespace kivo
