/*
 * Keeps the callbacks handed to the recogniser, audio engine and authoriser instead of answering
 * at once, so a test decides when they run.
 */
#include "dictate/fake_platform.h"

namespace kivo {

std::shared_ptr<RecognitionTask> FakeRecognizer::recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                                 ResultHandler handler) {
  auto task = std::make_shared<Task>();
  task->request = std::move(request);
  task->handler = std::move(handler);
  // Shared ownership lets a test reach the task even after the caller drops it.
  tasks.push_back(task);
  return task;
}

void FakeAudioEngine::installTap(TapBlock block) {
  calls.push_back("installTap");
  tap_ = std::move(block);
}

void FakeAudioEngine::removeTap() {
  calls.push_back("removeTap");
  tap_ = nullptr;
}

std::optional<std::string> FakeAudioEngine::start() {
  calls.push_back("start");
  // The failed attempt stays in `calls`, but `running` is left unchanged.
  if (startFailure) return startFailure;
  running = true;
  return std::nullopt;
}

void FakeAudioEngine::stop() {
  calls.push_back("stop");
  running = false;
}

void FakeAudioEngine::capture(std::span<const int16_t> samples) {
  // Samples arriving while stopped or without a tap are dropped, not queued.
  if (running && tap_) tap_(AudioBuffer{samples});
}

void FakeAuthorizer::requestAuthorization(std::function<void(AuthorizationStatus)> answer) {
  ++requests;
  // A second request replaces the callback still held from the first.
  answer_ = std::move(answer);
}

}  // namespace kivo
