#include "dictate/pocketsphinx_recognizer.h"

#include <algorithm>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "common/utf8.h"
#include "dictate/vocabulary_dictionary.h"

#ifndef KIVO_POCKETSPHINX_MODEL_DIR
#define KIVO_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace kivo {
namespace {

// Samples decoded between two looks at voice activity and the hypothesis:
// 32 ms, which bounds how late the end of an utterance is noticed.
constexpr size_t kPieceSamples = 512;

// "en_US.UTF-8" -> "en-us".
std::string languageTag(const std::string& locale) {
  std::string tag = locale.substr(0, locale.find('.'));
  for (char& byte : tag) {
    if (byte == '_') byte = '-';
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return tag;
}

}  // namespace

std::filesystem::path defaultModelRoot() { return KIVO_POCKETSPHINX_MODEL_DIR; }

std::optional<SpeechModel> installedSpeechModel(const std::string& locale, const std::filesystem::path& modelRoot) {
  if (languageTag(locale) != "en-us") return std::nullopt;
  std::filesystem::path dir = modelRoot / "en-us";
  SpeechModel model{dir / "en-us", dir / "en-us.lm.bin", dir / "cmudict-en-us.dict"};
  std::error_code error;
  if (!std::filesystem::is_directory(model.acousticModel, error) ||
      !std::filesystem::is_regular_file(model.languageModel, error) ||
      !std::filesystem::is_regular_file(model.dictionary, error))
    return std::nullopt;
  return model;
}

struct PocketsphinxRecognizer::Task : RecognitionTask {
  std::shared_ptr<RecognitionRequest> request;
  ResultHandler handler;
};

// What the recognition thread keeps: the decoder, and the audio left over
// from the last utterance for the next task.
class PocketsphinxRecognizer::Session {
 public:
  Session(PocketsphinxRecognizer& owner) : owner_(owner) {
    if (!owner.options_.log) err_set_logfp(nullptr);
    const SpeechModel& model = owner.model_;
    std::filesystem::path dictionary = model.dictionary;
    if (!owner.options_.cacheDir.empty()) {
      if (std::optional<std::filesystem::path> cut = vocabularyDictionary(model, owner.options_.cacheDir))
        dictionary = *cut;
    }
    // An utterance ends after 0.32 s without voice (the engine's default is
    // 0.5 s), and its final result is the first pass's, without the second
    // flat-lexicon pass over the whole utterance: together they bring the
    // final line about 0.2 s sooner after the end of speech. Decoding the
    // benchmark's recordings offline, neither split an utterance nor raised
    // the word error rate (25.0 and 9.7 % against 25.0 and 12.5 % with the
    // defaults); at 0.25 s, pauses within a sentence began to split it.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                   model.languageModel.c_str(), "-dict", dictionary.c_str(), "-vad_postspeech",
                                   "32", "-fwdflat", "no", nullptr);
    if (config != nullptr) {
      decoder_ = ps_init(config);
      cmd_ln_free_r(config);
    }
    if (decoder_ != nullptr && !owner.options_.channelMeans.empty()) {
      cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
      // Means kept for a model with other features are of no use here.
      if (cmn != nullptr && static_cast<size_t>(cmn->veclen) == owner.options_.channelMeans.size()) {
        std::vector<mfcc_t> means(owner.options_.channelMeans.begin(), owner.options_.channelMeans.end());
        cmn_live_set(cmn, means.data());
      }
    }
  }
  ~Session() {
    if (decoder_ != nullptr) ps_free(decoder_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run(Task& task);

 private:
  void deliver(const Task& task, std::optional<RecognitionResult> result, Status error) {
    owner_.loop_.post([handler = task.handler, result = std::move(result), error = std::move(error)] {
      handler(result, error);
    });
  }
  void fail(const Task& task, Status failure) {
    deliver(task, std::nullopt, std::move(failure));
  }
  std::string hypothesis() {
    const char* text = ps_get_hyp(decoder_, nullptr);
    return text != nullptr ? repairUtf8(text) : std::string();
  }
  bool abandoned() { return owner_.shutdown_.load() || owner_.newerTaskQueued(); }
  // Ends the decoder's utterance; after speech, the channel normalisation
  // has adapted to it, so keep a copy for adaptedChannelMeans().
  void endUtterance(bool heardSpeech) {
    ps_end_utt(decoder_);
    if (!heardSpeech) return;
    cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
    if (cmn == nullptr) return;
    std::vector<mfcc_t> means(static_cast<size_t>(cmn->veclen));
    cmn_live_get(cmn, means.data());
    std::lock_guard lock(owner_.adaptedMutex_);
    owner_.adaptedMeans_.emplace(means.begin(), means.end());
  }

  PocketsphinxRecognizer& owner_;
  ps_decoder_t* decoder_ = nullptr;
  // Audio after the end of the last utterance, in order: what was already
  // taken from the requests, then what is still in the requests of tasks
  // that ended with an utterance, which may receive some until the tap has
  // moved on to a newer request.
  std::vector<int16_t> carried_;
  std::vector<std::shared_ptr<RecognitionRequest>> earlier_;
  std::vector<int16_t> taken_;
};

void PocketsphinxRecognizer::Session::run(Task& task) {
  RecognitionRequest& request = *task.request;
  request.attach(owner_.bell_);
  struct Detach {
    RecognitionRequest& request;
    ~Detach() { request.attach(nullptr); }
  } detach{request};

  if (decoder_ == nullptr) {
    fail(task, Status::corrupt("could not load the speech model in " +
                               owner_.model_.acousticModel.parent_path().string()));
    return;
  }
  if (ps_start_utt(decoder_) < 0) {
    fail(task, Status::ioError("the speech recognizer could not start an utterance"));
    return;
  }
  bool heardSpeech = false;
  std::string reported;
  std::vector<int16_t> backlog;
  backlog.swap(carried_);
  for (;;) {
    if (abandoned()) {
      endUtterance(heardSpeech);
      return;
    }
    RecognitionRequest::State state = request.take(taken_);
    bool arrived = !taken_.empty() || state.ended || !state.failure.isOk();
    if (arrived) {
      // The tap has moved on to this task's request, so the earlier ones
      // hold all they will ever get: decode that first.
      std::vector<int16_t> late;
      for (const std::shared_ptr<RecognitionRequest>& earlier : earlier_) {
        earlier->take(late);
        backlog.insert(backlog.end(), late.begin(), late.end());
      }
      earlier_.clear();
    }
    backlog.insert(backlog.end(), taken_.begin(), taken_.end());

    for (size_t decoded = 0; decoded < backlog.size();) {
      if (owner_.shutdown_.load()) return;
      size_t piece = std::min(kPieceSamples, backlog.size() - decoded);
      if (ps_process_raw(decoder_, backlog.data() + decoded, piece, FALSE, FALSE) < 0) {
        endUtterance(heardSpeech);
        fail(task, Status::ioError("the speech recognizer could not process the audio"));
        return;
      }
      decoded += piece;
      bool inSpeech = ps_get_in_speech(decoder_) != 0;
      heardSpeech = heardSpeech || inSpeech;
      if (request.reportPartialResults) {
        std::string text = hypothesis();
        if (text != reported) {
          reported = text;
          deliver(task, RecognitionResult{text, false}, Status::ok());
        }
      }
      if (heardSpeech && !inSpeech) {
        // The end of an utterance; what follows belongs to the next task.
        carried_.assign(backlog.begin() + static_cast<ptrdiff_t>(decoded), backlog.end());
        earlier_.push_back(task.request);
        endUtterance(heardSpeech);
        deliver(task, RecognitionResult{hypothesis(), true, /*atPause=*/true}, Status::ok());
        return;
      }
    }
    backlog.clear();

    if (!state.failure.isOk()) {
      endUtterance(heardSpeech);
      fail(task, state.failure);
      return;
    }
    if (state.ended) {
      endUtterance(heardSpeech);
      deliver(task, RecognitionResult{hypothesis(), true}, Status::ok());
      return;
    }
    if (!arrived) owner_.bell_->wait();
  }
}

PocketsphinxRecognizer::PocketsphinxRecognizer(SpeechModel model, RunLoop& loop, Options options)
    : model_(std::move(model)), loop_(loop), options_(std::move(options)), bell_(std::make_shared<Doorbell>()) {
  worker_ = std::thread([this] {
    Session session(*this);
    if (options_.loaded) options_.loaded();
    while (std::shared_ptr<Task> task = nextTask()) session.run(*task);
  });
}

PocketsphinxRecognizer::~PocketsphinxRecognizer() {
  shutdown_ = true;
  bell_->ring();
  worker_.join();
}

std::shared_ptr<RecognitionTask> PocketsphinxRecognizer::recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                                         ResultHandler handler) {
  auto task = std::make_shared<Task>();
  task->request = std::move(request);
  task->handler = std::move(handler);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(task);
  }
  bell_->ring();
  return task;
}

std::shared_ptr<PocketsphinxRecognizer::Task> PocketsphinxRecognizer::nextTask() {
  for (;;) {
    if (shutdown_.load()) return nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        std::shared_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        return task;
      }
    }
    bell_->wait();
  }
}

std::optional<std::vector<float>> PocketsphinxRecognizer::adaptedChannelMeans() const {
  std::lock_guard lock(adaptedMutex_);
  return adaptedMeans_;
}

bool PocketsphinxRecognizer::newerTaskQueued() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

}  // namespace kivo
