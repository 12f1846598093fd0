// The block of captured audio that the audio engine hands to its tap, and the sample rate.
#pragma once

#include <cstdint>
#include <span>

namespace kivo {

// Sample rate of the captured audio and of the speech model.
inline constexpr int kAudioSampleRate = 16000;

// One block of captured audio: mono, signed 16-bit, kAudioSampleRate.
// When capture has broken down, `samples` is empty and `failure` describes
// why; the block then stands for audio that will not come.
struct AudioBuffer {
  std::span<const int16_t> samples;
  const char* failure = nullptr;
};

}  // namespace kivo
