/*
 * Samples gather under a mutex until take() swaps them out. Each change is stored before the bell
 * rings, so a woken consumer finds it there.
 */
#include "dictate/recognition_request.h"

namespace kivo {

void Doorbell::ring() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  rung_.notify_one();
}

void Doorbell::wait() {
  std::unique_lock lock(mutex_);
  rung_.wait(lock, [this] { return pending_; });
  // Rings since the last wait merge into one, so a single wake can stand for several blocks or
  // requests.
  pending_ = false;
}

void RecognitionRequest::append(const AudioBuffer& buffer) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || !failure_.isOk()) return;
    if (buffer.failure != nullptr) {
      failure_ = Status::ioError(buffer.failure);
    } else {
      pending_.insert(pending_.end(), buffer.samples.begin(), buffer.samples.end());
      appended_ += buffer.samples.size();
    }
    bell = bell_;
  }
  // The local copy keeps the bell alive should attach() replace it meanwhile.
  if (bell) bell->ring();
}

void RecognitionRequest::endAudio() {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    bell = bell_;
  }
  if (bell) bell->ring();
}

RecognitionRequest::State RecognitionRequest::take(std::vector<int16_t>& samples) {
  // Emptied before the swap, or old samples would land in pending_ and be delivered again.
  samples.clear();
  std::lock_guard lock(mutex_);
  samples.swap(pending_);
  return State{ended_, failure_};
}

void RecognitionRequest::attach(std::shared_ptr<Doorbell> bell) {
  std::lock_guard lock(mutex_);
  // Audio already pending does not ring the new bell.
  bell_ = std::move(bell);
}

uint64_t RecognitionRequest::samplesAppended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

bool RecognitionRequest::audioEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace kivo
