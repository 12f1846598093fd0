// AudioEngine: the interface of capture from the default audio input.
#pragma once

#include <functional>

#include "common/status.h"
#include "dictate/audio_buffer.h"

namespace kivo {

// Called on the audio thread for each captured block.
using TapBlock = std::function<void(const AudioBuffer&)>;
// The answer to a start: ok once capture runs, else why it could not start
// (the message a readable description).
using StartedHandler = std::function<void(Status started)>;

// Capture from the default audio input.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Installs the one tap that receives the captured blocks (replacing any).
  virtual void installTap(TapBlock block) = 0;

  // After it returns the tap is not running and is never called again.
  // Harmless when no tap is installed.
  virtual void removeTap() = 0;

  // Starts capture on the audio thread without waiting for the sound
  // server, which may take long to answer or never answer. `started` is
  // called once, on any thread (the caller's included, before start()
  // returns), unless stop() comes first.
  virtual void start(StartedHandler started) = 0;

  // Ends capture, or gives up a start not yet answered, whose handler is
  // then never called; harmless when not running. start() may follow.
  virtual void stop() = 0;
};

}  // namespace kivo
