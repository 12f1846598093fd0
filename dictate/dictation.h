// Dictation: the state machine of a dictation run, over the platform interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json_line.h"
#include "common/status.h"
#include "dictate/audio_engine.h"
#include "dictate/authorizer.h"
#include "dictate/recognizer.h"
#include "dictate/request_slot.h"
#include "dictate/run_loop.h"

namespace kivo {

// What dictation runs on. Everything must outlive the Dictation.
struct DictationPlatform {
  RunLoop& loop;
  AudioEngine& engine;
  Authorizer& authorizer;
  int inputFd;   // standard input: its end stops dictation
  int outputFd;  // standard output: the event stream
  // Ends the process with the status. In the real tool it does not return;
  // when it does (in tests), the dictation does nothing more.
  std::function<void(int status)> exit;
};

// The process-wide state of a dictation run. Only the main thread touches
// it, except `request`, which the audio thread reads.
struct DictationState {
  std::string langArg;
  RequestSlot request;
  std::shared_ptr<RecognitionTask> task;
  std::string accumulated;  // the text of all finished tasks, joined
  bool stopping = false;    // set by the first stop(), never cleared
  bool audioStarting = false;  // capture asked to start, no answer yet
  int64_t errStreak = 0;    // recognition errors since the last result
  std::unique_ptr<Watch> termSrc;
  std::unique_ptr<Watch> stdinSrc;
  std::unique_ptr<Watch> audioStartTimer;  // bounds the wait for capture to start
};

// The locale to recognise: the first argument after the program, else
// "en-US". Further arguments are ignored.
std::string localeArgument(int argc, const char* const argv[]);

// Live dictation: streams the transcript of the default audio input to
// standard output as JSON object lines until standard input ends or SIGTERM
// arrives, then writes the final transcript and exits with status 0. Every
// failure is one {"error":...} line and status 1.
class Dictation {
 public:
  static constexpr double kRestartDelay = 0.15;
  static constexpr double kStopGrace = 2.0;
  // How long capture may take to start: a sound server answers in a few
  // milliseconds, one started on demand in well under a second; one that
  // does not answer in this time is taken as broken.
  static constexpr double kAudioStartTimeout = 5.0;
  // The highest errStreak at which a recognition error still restarts.
  static constexpr int64_t kMaxRestartedStreak = 9;

  Dictation(DictationPlatform platform, std::string langArg);
  // Removes the tap, which refers to this object's state.
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Start-up, once the recogniser for langArg has been looked up
  // (`recognizer` is null when there is none; else it must outlive this):
  // watches SIGTERM and standard input, and asks for authorisation without
  // waiting for the answer. The caller then runs the loop.
  void startUp(Recognizer* recognizer);

  // Writes `object` as one JSON object line in one write; writes nothing
  // when it cannot be serialised. Never exits.
  void emit(const Json& object);

  // Once authorised: starts capture, and the first recognition task once
  // capture runs. The wait for capture runs in the loop, so stop triggers
  // are served meanwhile.
  void start(Recognizer& recognizer);
  // Starts a new task on a new request, which the tap feeds from now on.
  void listen(Recognizer& recognizer);
  // The whole transcript: accumulated joined with the current task's text.
  std::string fullText(const std::string& taskText) const;
  // Begins the stop sequence; later calls do nothing.
  void stop();

  const DictationState& state() const { return state_; }
  // Whether the run has ended (exit was called).
  bool ended() const { return ended_; }

 private:
  void onInput();
  void onAuthorization(AuthorizationStatus status, Recognizer& recognizer);
  void onAudioStarted(const Status& started, Recognizer& recognizer);
  void onAudioStartTimedOut();
  void onResult(Recognizer& recognizer, const std::optional<RecognitionResult>& result,
                const Status& error);
  void onGraceEnded();
  // Writes the last line for an ended run and exits.
  void finish(const Json& lastLine, int status);
  void finish(int status);

  DictationPlatform platform_;
  DictationState state_;
  bool ended_ = false;
};

}  // namespace kivo
