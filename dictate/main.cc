// kivo-dictate [locale]: streams the transcript of the default audio input to
// standard output as JSON object lines, until standard input ends or SIGTERM
// arrives. KIVO_DICTATE_DEBUG=1 traces each recognition result on standard
// error with the time (CLOCK_MONOTONIC) it reached the main loop; =2 also
// lets pocketsphinx log there.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "dictate/dictation.h"
#include "dictate/glib_run_loop.h"
#include "dictate/pocketsphinx_recognizer.h"
#include "dictate/pulse_audio_engine.h"
#include "dictate/settings_authorizer.h"

namespace {

constexpr const char* PROGRAM = "kivo-dictate";

// Passes every task's results through, noting each on standard error first.
class TracingRecognizer : public kivo::Recognizer {
 public:
  explicit TracingRecognizer(std::unique_ptr<kivo::Recognizer> inner) : inner_(std::move(inner)) {}
  bool supportsOnDeviceRecognition() const override { return inner_->supportsOnDeviceRecognition(); }
  std::shared_ptr<kivo::RecognitionTask> recognitionTask(std::shared_ptr<kivo::RecognitionRequest> request,
                                                         kivo::ResultHandler handler) override {
    return inner_->recognitionTask(request, [handler](const std::optional<kivo::RecognitionResult>& result,
                                                      const std::optional<kivo::RecognitionError>& error) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      if (result) std::fprintf(stderr, "%s: %.6f result final=%d %s\n", PROGRAM, seconds, result->isFinal, result->text.c_str());
      if (error) std::fprintf(stderr, "%s: %.6f error %s\n", PROGRAM, seconds, error->description.c_str());
      handler(result, error);
    });
  }

 private:
  std::unique_ptr<kivo::Recognizer> inner_;
};

}  // namespace

int main(int argc, char* argv[]) {
  const char* debugSetting = std::getenv("KIVO_DICTATE_DEBUG");
  const int debugLevel = debugSetting != nullptr ? std::atoi(debugSetting) : 0;
  std::string langArg = kivo::localeArgument(argc, argv);

  kivo::GlibRunLoop loop;
  std::unique_ptr<kivo::Recognizer> recognizer;
  if (std::optional<kivo::SpeechModel> model = kivo::installedSpeechModel(langArg, kivo::defaultModelRoot())) {
    recognizer = std::make_unique<kivo::PocketsphinxRecognizer>(*model, loop, debugLevel >= 2);
    if (debugLevel >= 1) recognizer = std::make_unique<TracingRecognizer>(std::move(recognizer));
  }
  kivo::PulseAudioEngine engine(PROGRAM);
  kivo::SettingsAuthorizer authorizer(PROGRAM);
  // Every line is written straight to the descriptor, so nothing is left to
  // flush; ending at once keeps the last line last, whatever the recognition
  // and audio threads are doing.
  kivo::Dictation dictation({loop, engine, authorizer, STDIN_FILENO, STDOUT_FILENO, [](int status) { _exit(status); }},
                            langArg);
  dictation.startUp(recognizer.get());
  loop.run();
  return 0;
}
