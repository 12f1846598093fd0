#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dictate/audio_buffer.h"

namespace kivo {

// Called on the audio thread for each captured block.
using TapBlock = std::function<void(const AudioBuffer&)>;

// Capture from the default audio input.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Installs the one tap that receives the captured blocks (replacing any).
  virtual void installTap(TapBlock block) = 0;

  // After it returns the tap is not running and is never called again.
  // Harmless when no tap is installed.
  virtual void removeTap() = 0;

  // Starts capture on the audio thread; nothing when it runs, else a
  // readable description of why it could not start.
  virtual std::optional<std::string> start() = 0;

  // Ends capture; harmless when not running. start() may follow.
  virtual void stop() = 0;
};

}  // namespace kivo
