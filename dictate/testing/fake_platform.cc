/*
 * Fakes that record what is asked of them and keep the callbacks for the test to fire. The audio
 * engine holds at most one pending start: start() stores it, and answerStart(), called at once or
 * later by the test, consumes it.
 */
#include "dictate/testing/fake_platform.h"

namespace kivo::testing {

std::shared_ptr<RecognitionTask> FakeRecognizer::recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                                 ResultHandler handler) {
  auto task = std::make_shared<Task>();
  task->request = std::move(request);
  task->handler = std::move(handler);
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

void FakeAudioEngine::start(StartedHandler started) {
  calls.push_back("start");
  pendingStart_ = std::move(started);
  if (!holdStart) answerStart();
}

bool FakeAudioEngine::answerStart() {
  if (!pendingStart_) return false;
  // Moved out of the member before the call, so a handler that calls stop() or start() neither
  // destroys itself while running nor has its new start cleared.
  StartedHandler started;
  started.swap(pendingStart_);
  running = startAnswer.isOk();
  started(startAnswer);
  return true;
}

void FakeAudioEngine::stop() {
  calls.push_back("stop");
  running = false;
  pendingStart_ = nullptr;  // a start not yet answered is given up
}

void FakeAudioEngine::capture(std::span<const int16_t> samples) {
  if (running && tap_) tap_(AudioBuffer{samples});
}

void FakeAuthorizer::requestAuthorization(std::function<void(AuthorizationStatus)> answer) {
  ++requests;
  answer_ = std::move(answer);
}

}  // namespace kivo::testing
