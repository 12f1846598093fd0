// PulseAudioEngine: the AudioEngine over libpulse-simple.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "dictate/audio_engine.h"

struct pa_simple;

namespace kivo {

// Capture from the sound server's default source through libpulse-simple,
// mono 16-bit at kAudioSampleRate (the server converts), in blocks of 1024
// frames, on an audio thread of its own.
//
// Should capture break down while running (the server goes away), the tap
// receives a failure block ("audio: " and the server's description) instead
// of audio, at the pace blocks would have come, until stop().
//
// Nothing here ever waits for the audio thread beyond one call of the tap:
// connecting to a server that does not answer, or a source that delivers
// nothing (a suspended sink, a stopped server), keeps that thread in a
// blocking call, so stop() lets it go instead of joining it. It ends by
// itself once the call returns, and never calls the tap after stop() or
// removeTap() has returned, nor the start's handler after stop().
class PulseAudioEngine : public AudioEngine {
 public:
  static constexpr size_t kBlockFrames = 1024;

  explicit PulseAudioEngine(std::string clientName);
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  void installTap(TapBlock block) override;
  void removeTap() override;
  // Connects to the server and opens the default source on the audio
  // thread, which then captures; on failure `started` gets an I/O error
  // whose message is the server's description. libpulse gives up on a
  // server that does not answer only after 30 seconds; callers bound the
  // wait themselves. A start while capture runs or starts is answered at
  // once with an invalid-value failure.
  void start(StartedHandler started) override;
  void stop() override;

 private:
  // What the engine and its audio threads share; an audio thread that is
  // let go keeps it alive until it ends.
  struct Shared {
    std::mutex tapMutex;  // held while the tap runs
    TapBlock tap;
  };
  // One capture run, from start() to stop() or a failed connection.
  struct Run {
    std::mutex mutex;
    std::condition_variable stopRequested;
    bool running = true;
  };

  static void connectAndCapture(std::string clientName, StartedHandler started, std::shared_ptr<Shared> shared,
                                std::shared_ptr<Run> run);
  static void capture(pa_simple* stream, std::shared_ptr<Shared> shared, std::shared_ptr<Run> run);

  std::string clientName_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Run> run_;  // the current run, if capture is running
};

}  // namespace kivo
