#include "dictate/dictation.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "common/utf8.h"

namespace kivo {

std::string localeArgument(int argc, const char* const argv[]) { return argc >= 2 ? argv[1] : "en-US"; }

Dictation::Dictation(DictationPlatform platform, std::string langArg) : platform_(std::move(platform)) {
  state_.langArg = std::move(langArg);
}

Dictation::~Dictation() { platform_.engine.removeTap(); }

void Dictation::startUp(Recognizer* recognizer) {
  if (recognizer == nullptr) {
    // The identifier comes from the command line and may hold any bytes; the
    // error line must still be valid UTF-8 to be written at all.
    finish({{"error", "no recognizer for " + repairUtf8(state_.langArg)}}, 1);
    return;
  }
  state_.termSrc = platform_.loop.watchSignal(SIGTERM, [this] {
    if (!ended_) stop();
  });
  state_.stdinSrc = platform_.loop.watchReadable(platform_.inputFd, [this] {
    if (!ended_) onInput();
  });
  RunLoop& loop = platform_.loop;
  platform_.authorizer.requestAuthorization([this, &loop, recognizer](AuthorizationStatus status) {
    // On the authoriser's thread: only hand the answer to the main thread.
    loop.post([this, status, recognizer] {
      if (!ended_) onAuthorization(status, *recognizer);
    });
  });
}

void Dictation::onInput() {
  char bytes[4096];
  ssize_t bytesRead = ::read(platform_.inputFd, bytes, sizeof bytes);
  if (bytesRead > 0) return;  // input is never parsed
  if (bytesRead < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // End of input, or a read that failed for good. The descriptor would stay
  // readable from now on, so stop watching it rather than spin until exit.
  state_.stdinSrc.reset();
  stop();
}

void Dictation::onAuthorization(AuthorizationStatus status, Recognizer& recognizer) {
  if (status == AuthorizationStatus::authorized) {
    start(recognizer);
  } else {
    finish({{"error", "speech not authorized"}}, 1);
  }
}

void Dictation::emit(const Json& object) { writeJsonLine(platform_.outputFd, object); }

void Dictation::start(Recognizer& recognizer) {
  if (!recognizer.supportsOnDeviceRecognition()) {
    finish({{"error", "on-device dictation isn't available for " + repairUtf8(state_.langArg) + " on this Mac"}}, 1);
    return;
  }
  RequestSlot& slot = state_.request;
  platform_.engine.installTap([&slot](const AudioBuffer& buffer) {
    if (std::shared_ptr<RecognitionRequest> request = slot.get()) request->append(buffer);
  });
  state_.audioStarting = true;
  RunLoop& loop = platform_.loop;
  platform_.engine.start([this, &loop, &recognizer](Status started) {
    // On whatever thread the engine answers: only hand the answer over.
    loop.post([this, &recognizer, started = std::move(started)] {
      if (!ended_) onAudioStarted(started, recognizer);
    });
  });
  state_.audioStartTimer = platform_.loop.timer(kAudioStartTimeout, [this] {
    if (!ended_ && state_.audioStarting) onAudioStartTimedOut();
  });
}

void Dictation::onAudioStarted(const Status& started, Recognizer& recognizer) {
  // A stop or the timeout gave this start up; its answer may still have
  // been on its way.
  if (!state_.audioStarting) return;
  state_.audioStarting = false;
  state_.audioStartTimer.reset();
  if (!started.isOk()) {
    finish({{"error", "audio: " + started.message()}}, 1);
    return;
  }
  emit({{"status", "listening"}});
  listen(recognizer);
}

void Dictation::onAudioStartTimedOut() {
  state_.audioStarting = false;
  platform_.engine.removeTap();
  platform_.engine.stop();
  finish({{"error", "audio: the sound server did not answer within " +
                        std::to_string(static_cast<int>(kAudioStartTimeout)) + " seconds"}},
         1);
}

void Dictation::listen(Recognizer& recognizer) {
  auto request = std::make_shared<RecognitionRequest>();
  request->reportPartialResults = true;
  request->addsPunctuation = true;
  // The previous request is released without ending its audio.
  state_.request.set(request);
  state_.task = recognizer.recognitionTask(
      request, [this, &recognizer](const std::optional<RecognitionResult>& result,
                                   const Status& error) {
        if (!ended_) onResult(recognizer, result, error);
      });
}

void Dictation::onResult(Recognizer& recognizer, const std::optional<RecognitionResult>& result,
                         const Status& error) {
  if (result) {
    state_.errStreak = 0;
    emit({{"text", fullText(result->text)}, {"final", false}});
    if (result->isFinal) {
      state_.accumulated = fullText(result->text);
      state_.task.reset();
      if (state_.stopping && result->atPause) {
        // The recogniser is behind the capture: the audio after this pause
        // was captured before the stop and may hold more words. One more
        // task takes it; nothing more will be captured, so its audio ends at
        // once. The grace timer still bounds the wait.
        listen(recognizer);
        if (std::shared_ptr<RecognitionRequest> request = state_.request.get()) request->endAudio();
        return;
      }
      if (state_.stopping) {
        finish({{"text", state_.accumulated}, {"final", true}}, 0);
        return;
      }
      listen(recognizer);
    }
  }
  if (!error.isOk()) {
    state_.task.reset();
    if (state_.stopping) {
      finish({{"text", state_.accumulated}, {"final", true}}, 0);
      return;
    }
    if (state_.errStreak > kMaxRestartedStreak) {
      finish({{"error", error.message()}}, 1);
      return;
    }
    state_.errStreak += 1;
    platform_.loop.after(kRestartDelay, [this, &recognizer] {
      if (!ended_ && !state_.stopping) listen(recognizer);
    });
  }
}

std::string Dictation::fullText(const std::string& taskText) const {
  if (state_.accumulated.empty()) return taskText;
  if (taskText.empty()) return state_.accumulated;
  return state_.accumulated + " " + taskText;
}

void Dictation::stop() {
  if (state_.stopping) return;
  state_.stopping = true;
  // Gives up a start of capture still waiting for the sound server too.
  state_.audioStarting = false;
  state_.audioStartTimer.reset();
  platform_.engine.removeTap();
  platform_.engine.stop();
  if (std::shared_ptr<RecognitionRequest> request = state_.request.get()) request->endAudio();
  platform_.loop.after(kStopGrace, [this] {
    if (!ended_) onGraceEnded();
  });
}

void Dictation::onGraceEnded() {
  if (state_.accumulated.empty()) {
    finish(0);
  } else {
    finish({{"text", state_.accumulated}, {"final", true}}, 0);
  }
}

void Dictation::finish(const Json& lastLine, int status) {
  emit(lastLine);
  finish(status);
}

void Dictation::finish(int status) {
  ended_ = true;
  platform_.exit(status);
}

}  // namespace kivo
