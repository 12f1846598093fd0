#include "dictate/pulse_audio_engine.h"

#include <chrono>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace kivo {

PulseAudioEngine::PulseAudioEngine(std::string clientName) : clientName_(std::move(clientName)) {}

PulseAudioEngine::~PulseAudioEngine() {
  removeTap();
  stop();
}

void PulseAudioEngine::installTap(TapBlock block) {
  std::lock_guard lock(tapMutex_);
  tap_ = std::move(block);
}

void PulseAudioEngine::removeTap() {
  // Taken while the tap runs, so once this returns it is not running.
  std::lock_guard lock(tapMutex_);
  tap_ = nullptr;
}

std::optional<std::string> PulseAudioEngine::start() {
  if (thread_.joinable()) return std::nullopt;
  pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, AUDIO_SAMPLE_RATE, 1};
  // Ask for blocks of BLOCK_FRAMES rather than the server's default of
  // seconds, so that speech reaches the recogniser without delay.
  pa_buffer_attr buffering{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                           static_cast<uint32_t>(-1), static_cast<uint32_t>(BLOCK_FRAMES * sizeof(int16_t))};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, clientName_.c_str(), PA_STREAM_RECORD, nullptr, "dictation", &sampleFormat,
                                    nullptr, &buffering, &error);
  if (stream == nullptr) return std::string(pa_strerror(error));
  {
    std::lock_guard lock(runMutex_);
    running_ = true;
  }
  thread_ = std::thread([this, stream] { capture(stream); });
  return std::nullopt;
}

void PulseAudioEngine::stop() {
  {
    std::lock_guard lock(runMutex_);
    running_ = false;
  }
  stopRequested_.notify_all();
  // The thread notices within one block.
  if (thread_.joinable()) thread_.join();
}

void PulseAudioEngine::deliver(const AudioBuffer& buffer) {
  std::lock_guard lock(tapMutex_);
  if (tap_) tap_(buffer);
}

bool PulseAudioEngine::sleepWhileRunning(double seconds) {
  std::unique_lock lock(runMutex_);
  return !stopRequested_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_; });
}

void PulseAudioEngine::capture(pa_simple* stream) {
  std::vector<int16_t> block(BLOCK_FRAMES);
  std::string failure;
  while (sleepWhileRunning(0)) {
    int error = 0;
    if (pa_simple_read(stream, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      failure = std::string("audio: ") + pa_strerror(error);
      break;
    }
    deliver(AudioBuffer{block});
  }
  pa_simple_free(stream);
  if (failure.empty()) return;
  const double blockSeconds = static_cast<double>(BLOCK_FRAMES) / AUDIO_SAMPLE_RATE;
  do {
    deliver(AudioBuffer{{}, failure.c_str()});
  } while (sleepWhileRunning(blockSeconds));
}

}  // namespace kivo
