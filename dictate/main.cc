// kivo-dictate [locale]: streams the transcript of the default audio input to
// standard output as JSON object lines, until standard input ends or SIGTERM
// arrives. KIVO_DICTATE_DEBUG=1 traces each recognition result on standard
// error with the time (CLOCK_MONOTONIC) it reached the main loop, and the
// kept channel normalisation it starts and ends with; =2 also lets
// pocketsphinx log there.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <unistd.h>

#include <glib.h>

#include "dictate/channel_normalisation.h"
#include "dictate/dictation.h"
#include "dictate/formatted_text.h"
#include "dictate/glib_run_loop.h"
#include "dictate/pocketsphinx_recognizer.h"
#include "dictate/pulse_audio_engine.h"
#include "dictate/settings_authorizer.h"

namespace {

constexpr const char* kProgram = "kivo-dictate";

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void traceMeans(const char* when, const std::vector<float>& means) {
  std::fprintf(stderr, "%s: channel means at the %s:", kProgram, when);
  for (float mean : means) std::fprintf(stderr, " %.2f", mean);
  std::fprintf(stderr, "\n");
}

// Passes every task's results through, noting each on standard error first.
class TracingRecognizer : public kivo::Recognizer {
 public:
  explicit TracingRecognizer(std::unique_ptr<kivo::Recognizer> inner) : inner_(std::move(inner)) {}
  bool supportsOnDeviceRecognition() const override { return inner_->supportsOnDeviceRecognition(); }
  std::shared_ptr<kivo::RecognitionTask> recognitionTask(std::shared_ptr<kivo::RecognitionRequest> request,
                                                         kivo::ResultHandler handler) override {
    return inner_->recognitionTask(request, [handler](const std::optional<kivo::RecognitionResult>& result,
                                                      const kivo::Status& error) {
      double seconds = monotonicSeconds();
      if (result)
        std::fprintf(stderr, "%s: %.6f result final=%d %s\n", kProgram, seconds, result->isFinal, result->text.c_str());
      if (!error.isOk()) std::fprintf(stderr, "%s: %.6f error %s\n", kProgram, seconds, error.message().c_str());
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
  kivo::PocketsphinxRecognizer* decoder = nullptr;
  const std::filesystem::path keptFile = kivo::channelNormalisationPath();
  std::string model;
  if (std::optional<kivo::SpeechModel> speechModel = kivo::installedSpeechModel(langArg, kivo::defaultModelRoot())) {
    // Start from the channel normalisation the last run ended with.
    model = speechModel->acousticModel.string();
    std::vector<float> means;
    kivo::Result<kivo::ChannelNormalisation> kept = kivo::loadChannelNormalisation(keptFile, model);
    if (kept.isOk()) {
      means = kept.value().means;
      if (debugLevel >= 1) traceMeans("start", means);
    } else if (!kept.status().isNotFound()) {
      std::fprintf(stderr, "%s: ignoring %s: %s\n", kProgram, keptFile.c_str(), kept.status().message().c_str());
    }
    kivo::PocketsphinxRecognizer::Options options;
    options.log = debugLevel >= 2;
    options.channelMeans = std::move(means);
    if (debugLevel >= 1) {
      options.loaded = [] { std::fprintf(stderr, "%s: %.6f decoder ready\n", kProgram, monotonicSeconds()); };
    }
    options.cacheDir = g_get_user_cache_dir();
    auto pocketsphinx = std::make_unique<kivo::PocketsphinxRecognizer>(*speechModel, loop, std::move(options));
    decoder = pocketsphinx.get();
    recognizer = std::make_unique<kivo::FormattingRecognizer>(std::move(pocketsphinx));
    if (debugLevel >= 1) recognizer = std::make_unique<TracingRecognizer>(std::move(recognizer));
  }
  // Keeps what the channel normalisation adapted to for the next run.
  auto keepNormalisation = [&] {
    if (decoder == nullptr) return;
    std::optional<std::vector<float>> adapted = decoder->adaptedChannelMeans();
    if (!adapted) return;
    if (debugLevel >= 1) traceMeans("end", *adapted);
    if (!kivo::plausibleChannelMeans(*adapted)) return;
    kivo::Status saved = kivo::saveChannelNormalisation(keptFile, {model, *adapted});
    if (!saved.isOk()) {
      std::fprintf(stderr, "%s: could not keep the channel normalisation: %s\n", kProgram, saved.message().c_str());
    }
  };
  kivo::PulseAudioEngine engine(kProgram);
  kivo::SettingsAuthorizer authorizer(kProgram);
  // Every line is written straight to the descriptor, so nothing is left to
  // flush; ending at once keeps the last line last, whatever the recognition
  // and audio threads are doing.
  kivo::Dictation dictation({loop, engine, authorizer, STDIN_FILENO, STDOUT_FILENO,
                             [&keepNormalisation](int status) {
                               keepNormalisation();
                               _exit(status);
                             }},
                            langArg);
  dictation.startUp(recognizer.get());
  loop.run();
  return 0;
}
