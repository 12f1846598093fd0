// Recognizer: the interface of a speech recogniser, its tasks and their results.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "dictate/recognition_request.h"

namespace kivo {

// What a task has recognised so far; each result of a task supersedes the
// one before.
struct RecognitionResult {
  std::string text;      // valid UTF-8
  bool isFinal = false;  // the last result of its task
  // On a final result: the task ended at a pause in the speech, before the
  // end of its request's audio. Audio captured after the pause, which may
  // hold more speech, is left for the next task.
  bool atPause = false;
};

// Called on the main loop's thread with a result, a failure (an error that
// is not ok, its message a readable description), or both (the result then
// counts first). A task calls it any number of times and never again after
// a final result or a failure.
using ResultHandler = std::function<void(const std::optional<RecognitionResult>& result, const Status& error)>;

// A recognition task under way. Releasing the handle neither cancels the
// task nor stops its handler.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
};

// A speech recogniser for one language.
class Recognizer {
 public:
  virtual ~Recognizer() = default;

  // Whether it recognises on this machine, without a network service.
  virtual bool supportsOnDeviceRecognition() const = 0;

  // Starts recognising the audio of `request` and reports to `handler`. The
  // task ends with a final result when the speaker pauses (the end of an
  // utterance) or when the request's audio is ended, or with an error.
  virtual std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                           ResultHandler handler) = 0;
};

}  // namespace kivo
