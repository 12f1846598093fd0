// Fakes of the recogniser, the audio engine and the authoriser that a test drives by hand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictate/audio_engine.h"
#include "dictate/authorizer.h"
#include "dictate/recognizer.h"

namespace kivo::testing {

// A recogniser that records its tasks; the test plays the recogniser's part
// by calling a task's handler, as the real one would on the main thread.
class FakeRecognizer : public Recognizer {
 public:
  struct Task : RecognitionTask {
    std::shared_ptr<RecognitionRequest> request;
    ResultHandler handler;

    void partial(const std::string& text) { handler(RecognitionResult{text, false}, Status::ok()); }
    void final(const std::string& text) { handler(RecognitionResult{text, true}, Status::ok()); }
    // The end of an utterance, with captured audio left after it.
    void finalAtPause(const std::string& text) { handler(RecognitionResult{text, true, true}, Status::ok()); }
    void fail(const std::string& description) { handler(std::nullopt, Status::ioError(description)); }
  };

  bool onDevice = true;
  std::vector<std::shared_ptr<Task>> tasks;  // every task started, oldest first

  bool supportsOnDeviceRecognition() const override { return onDevice; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override;
  Task& lastTask() { return *tasks.back(); }
};

// Audio capture that delivers what the test hands it, on the caller's thread.
class FakeAudioEngine : public AudioEngine {
 public:
  Status startAnswer = Status::ok();        // what start() answers
  bool holdStart = false;                   // start() waits for answerStart()
  std::vector<std::string> calls;           // "installTap", "start", ... in order
  bool running = false;

  void installTap(TapBlock block) override;
  void removeTap() override;
  // Answers at once, on the caller's thread, unless holdStart is set.
  void start(StartedHandler started) override;
  void stop() override;

  // Answers a held start as start() would have; false when none is held.
  bool answerStart();

  bool tapInstalled() const { return static_cast<bool>(tap_); }
  // Hands `samples` to the tap, as capture would while running.
  void capture(std::span<const int16_t> samples);

 private:
  TapBlock tap_;
  StartedHandler pendingStart_;
};

// Holds on to the answer callback; the test answers when it likes.
class FakeAuthorizer : public Authorizer {
 public:
  void requestAuthorization(std::function<void(AuthorizationStatus)> answer) override;
  int requests = 0;
  void answer(AuthorizationStatus status) { answer_(status); }

 private:
  std::function<void(AuthorizationStatus)> answer_;
};

}  // namespace kivo::testing
