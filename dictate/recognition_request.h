// RecognitionRequest: one task's audio, handed from the audio thread to the recogniser.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/status.h"
#include "dictate/audio_buffer.h"

namespace kivo {

// Wakes a consumer waiting for any of several requests; a request rings it
// whenever something arrives.
class Doorbell {
 public:
  void ring();
  // Waits until rung since the last wait (returns at once if it was).
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable rung_;
  bool pending_ = false;
};

// The audio of one recognition task: appended by the audio thread, consumed
// by the recogniser, ended by the main thread. Every member is thread-safe.
class RecognitionRequest {
 public:
  // Whether the task reports results while the speech goes on, not only its
  // last one.
  bool reportPartialResults = false;
  // Whether the results come as written text (capitals, closing marks)
  // rather than the recogniser's bare words.
  bool addsPunctuation = false;

  // Appends a captured block; a failure block fails the request (first
  // failure wins). Nothing more is taken once the audio is ended or failed.
  void append(const AudioBuffer& buffer);

  // No more audio will come.
  void endAudio();

  // The request's state as a consumer finds it.
  struct State {
    bool ended = false;               // endAudio() was called
    Status failure = Status::ok();    // why capture broke down, if it did
  };
  // Replaces the contents of `samples` with the samples appended since the
  // last take, and gives the state. The two buffers trade places, so a
  // consumer that keeps passing the same vector keeps both allocations.
  State take(std::vector<int16_t>& samples);

  // Rings `bell` on every later append, end or failure.
  void attach(std::shared_ptr<Doorbell> bell);

  // For tests: samples appended in all, and whether the audio is ended.
  uint64_t samplesAppended() const;
  bool audioEnded() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> pending_;
  uint64_t appended_ = 0;
  bool ended_ = false;
  Status failure_ = Status::ok();
  std::shared_ptr<Doorbell> bell_;
};

}  // namespace kivo
