#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dictate/audio_engine.h"

struct pa_simple;

namespace kivo {

// Capture from the sound server's default source through libpulse-simple,
// mono 16-bit at AUDIO_SAMPLE_RATE (the server converts), in blocks of 1024
// frames, on an audio thread of its own.
//
// Should capture break down while running (the server goes away), the tap
// receives a failure block ("audio: " and the server's description) instead
// of audio, at the pace blocks would have come, until stop().
class PulseAudioEngine : public AudioEngine {
 public:
  static constexpr size_t BLOCK_FRAMES = 1024;

  explicit PulseAudioEngine(std::string clientName);
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  void installTap(TapBlock block) override;
  void removeTap() override;
  // Connects to the server and opens the default source; on failure gives
  // the server's description of the error.
  std::optional<std::string> start() override;
  void stop() override;

 private:
  void capture(pa_simple* stream);
  void deliver(const AudioBuffer& buffer);
  // Waits up to `seconds`; false once stop() has been asked for.
  bool sleepWhileRunning(double seconds);

  std::string clientName_;
  std::mutex tapMutex_;
  TapBlock tap_;
  std::mutex runMutex_;
  std::condition_variable stopRequested_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace kivo
