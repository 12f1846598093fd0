#include "dictate/pulse_audio_engine.h"

#include <chrono>
#include <thread>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace kivo {
namespace {

// Waits up to `seconds`; false once the run has been stopped.
template <typename Run>
bool sleepWhileRunning(Run& run, double seconds) {
  std::unique_lock lock(run.mutex);
  return !run.stopRequested.wait_for(lock, std::chrono::duration<double>(seconds), [&run] { return !run.running; });
}

}  // namespace

PulseAudioEngine::PulseAudioEngine(std::string clientName)
    : clientName_(std::move(clientName)), shared_(std::make_shared<Shared>()) {}

PulseAudioEngine::~PulseAudioEngine() {
  removeTap();
  stop();
}

void PulseAudioEngine::installTap(TapBlock block) {
  std::lock_guard lock(shared_->tapMutex);
  shared_->tap = std::move(block);
}

void PulseAudioEngine::removeTap() {
  // Taken while the tap runs, so once this returns it is not running.
  TapBlock removed;
  {
    std::lock_guard lock(shared_->tapMutex);
    removed.swap(shared_->tap);
  }
}

void PulseAudioEngine::start(StartedHandler started) {
  if (run_) {
    std::unique_lock lock(run_->mutex);
    if (run_->running) {
      lock.unlock();
      started(Status::invalid("capture is already started"));
      return;
    }
  }
  run_ = std::make_shared<Run>();
  std::thread(connectAndCapture, clientName_, std::move(started), shared_, run_).detach();
}

void PulseAudioEngine::connectAndCapture(std::string clientName, StartedHandler started,
                                         std::shared_ptr<Shared> shared, std::shared_ptr<Run> run) {
  pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kAudioSampleRate, 1};
  // Ask for blocks of kBlockFrames rather than the server's default of
  // seconds, so that speech reaches the recogniser without delay.
  pa_buffer_attr buffering{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                           static_cast<uint32_t>(-1), static_cast<uint32_t>(kBlockFrames * sizeof(int16_t))};
  int error = 0;
  // Blocks until the server has answered, or libpulse gives up on it.
  pa_simple* stream = pa_simple_new(nullptr, clientName.c_str(), PA_STREAM_RECORD, nullptr, "dictation", &sampleFormat,
                                    nullptr, &buffering, &error);
  {
    // The answer is given under the run's lock, so none comes once stop()
    // has returned.
    std::lock_guard lock(run->mutex);
    if (run->running && stream == nullptr) {
      run->running = false;
      started(Status::ioError(pa_strerror(error)));
      return;
    }
    if (run->running) started(Status::ok());
  }
  if (stream == nullptr) return;
  capture(stream, std::move(shared), std::move(run));
}

void PulseAudioEngine::stop() {
  if (!run_) return;
  {
    // Under the tap's lock too, so that no block is delivered once this
    // returns, even by a read that was under way.
    std::scoped_lock lock(shared_->tapMutex, run_->mutex);
    run_->running = false;
  }
  run_->stopRequested.notify_all();
  run_.reset();
}

void PulseAudioEngine::capture(pa_simple* stream, std::shared_ptr<Shared> shared, std::shared_ptr<Run> run) {
  auto deliver = [&](const AudioBuffer& buffer) {
    std::scoped_lock lock(shared->tapMutex, run->mutex);
    if (run->running && shared->tap) shared->tap(buffer);
  };
  std::vector<int16_t> block(kBlockFrames);
  std::string failure;
  while (sleepWhileRunning(*run, 0)) {
    int error = 0;
    // Blocks for as long as the source delivers nothing.
    if (pa_simple_read(stream, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      failure = std::string("audio: ") + pa_strerror(error);
      break;
    }
    deliver(AudioBuffer{block});
  }
  pa_simple_free(stream);
  if (failure.empty()) return;
  const double blockSeconds = static_cast<double>(kBlockFrames) / kAudioSampleRate;
  do {
    deliver(AudioBuffer{{}, failure.c_str()});
  } while (sleepWhileRunning(*run, blockSeconds));
}

}  // namespace kivo
