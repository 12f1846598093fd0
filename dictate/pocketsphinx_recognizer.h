// PocketsphinxRecognizer: the Recognizer over one pocketsphinx decoder, and where its models are.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictate/recognizer.h"
#include "dictate/run_loop.h"

namespace kivo {

// The files of a pocketsphinx model for one language.
struct SpeechModel {
  std::filesystem::path acousticModel;  // directory
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

// The model installed under `modelRoot` for `locale`, if there is one. US
// English is known, in its usual spellings: en-US, en_US, any letter case,
// with or without a codeset suffix such as ".UTF-8".
std::optional<SpeechModel> installedSpeechModel(const std::string& locale, const std::filesystem::path& modelRoot);

// Where Debian installs pocketsphinx models.
std::filesystem::path defaultModelRoot();

// Speech recognition with one pocketsphinx decoder, which every task reuses,
// so that what it has adapted to (its channel normalisation) carries from one
// utterance to the next. Decoding runs on a recognition thread of its own;
// results reach the handlers through the run loop.
//
// A task reports a partial result whenever its hypothesis changes, and a
// final one when voice activity detection finds the end of an utterance or
// when the request's audio is ended; a capture failure in the request, or a
// decoder failure, is its error. Audio that reaches a request after its task
// has finished with an utterance is decoded by the next task, so nothing is
// lost between utterances. With one decoder only one task runs: starting a
// task ends the work on an earlier one that is still running, which then
// reports nothing more.
class PocketsphinxRecognizer : public Recognizer {
 public:
  struct Options {
    // pocketsphinx logs on standard error only when this is set.
    bool log = false;
    // The channel normalisation starts from these (one per cepstral
    // coefficient of the model), else from the model's default.
    std::vector<float> channelMeans;
    // Called on the recognition thread once the model has been loaded (or
    // has failed to load).
    std::function<void()> loaded;
    // Where the dictionary cut down to the language model's words is kept
    // (see vocabulary_dictionary.h); none: the whole dictionary is loaded.
    std::filesystem::path cacheDir;
  };

  // Starts loading the model at once, on the recognition thread; tasks wait
  // for it. When it cannot be loaded, every task fails.
  PocketsphinxRecognizer(SpeechModel model, RunLoop& loop, Options options);
  PocketsphinxRecognizer(SpeechModel model, RunLoop& loop) : PocketsphinxRecognizer(std::move(model), loop, Options{}) {}
  // Ends the recognition thread; results not yet delivered are dropped.
  ~PocketsphinxRecognizer() override;
  PocketsphinxRecognizer(const PocketsphinxRecognizer&) = delete;
  PocketsphinxRecognizer& operator=(const PocketsphinxRecognizer&) = delete;

  // The channel normalisation as the last utterance with speech left it;
  // nothing before any speech has been decoded. Any thread.
  std::optional<std::vector<float>> adaptedChannelMeans() const;

  bool supportsOnDeviceRecognition() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override;

 private:
  struct Task;
  class Session;

  std::shared_ptr<Task> nextTask();
  bool newerTaskQueued();

  SpeechModel model_;
  RunLoop& loop_;
  Options options_;
  mutable std::mutex adaptedMutex_;
  std::optional<std::vector<float>> adaptedMeans_;
  std::shared_ptr<Doorbell> bell_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::atomic<bool> shutdown_{false};
  std::thread worker_;
};

}  // namespace kivo
