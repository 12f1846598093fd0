#include "dictate/pocketsphinx_recognizer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictate/channel_normalisation.h"
#include "dictate/glib_run_loop.h"

namespace kivo {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

const char* const kTestData = "/usr/share/pocketsphinx/test/data";

// ------------------------------------------------------- model lookup

TEST(InstalledSpeechModelTest, KnowsTheSpellingsOfUsEnglishOnly) {
  for (const char* locale : {"en-US", "en_US", "en-us", "en_us", "EN-US", "en_US.UTF-8", "en-US.utf8"}) {
    SCOPED_TRACE(locale);
    std::optional<SpeechModel> model = installedSpeechModel(locale, defaultModelRoot());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->acousticModel, defaultModelRoot() / "en-us" / "en-us");
    EXPECT_EQ(model->languageModel, defaultModelRoot() / "en-us" / "en-us.lm.bin");
    EXPECT_EQ(model->dictionary, defaultModelRoot() / "en-us" / "cmudict-en-us.dict");
  }
  for (const char* locale : {"xx-XX", "en-GB", "en", "en-US-x", " en-US", "", "fr_FR.UTF-8", "en-USA"}) {
    SCOPED_TRACE(locale);
    EXPECT_FALSE(installedSpeechModel(locale, defaultModelRoot()));
  }
}

TEST(InstalledSpeechModelTest, NoModelFilesNoRecognizer) {
  std::filesystem::path empty = testing::TempDir() + "/no-models";
  std::filesystem::create_directories(empty / "en-us");
  EXPECT_FALSE(installedSpeechModel("en-US", empty));
}

// ----------------------------------------------------------- decoding

std::vector<int16_t> readSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Records what a task reports, on the loop's thread.
struct Reports {
  std::vector<RecognitionResult> results;
  std::vector<std::string> errors;
  bool finished() const { return !errors.empty() || (!results.empty() && results.back().isFinal); }
  ResultHandler handler() {
    return [this](const std::optional<RecognitionResult>& result, const Status& error) {
      EXPECT_FALSE(finished()) << "a report after the task finished";
      if (result) results.push_back(*result);
      if (!error.isOk()) errors.push_back(error.message());
    };
  }
};

class PocketsphinxRecognizerTest : public ::testing::Test {
 protected:
  // Loading the model takes a while (seconds under the sanitizers), so the
  // tests share one recogniser, as the tasks of a dictation run do.
  static void SetUpTestSuite() {
    goForward_ = readSamples(std::string(kTestData) + "/goforward.raw");
    loop_ = new GlibRunLoop;
    // With the dictionary cut down to the language model's words, as the
    // tool uses it (tests that make recognisers of their own load it whole).
    PocketsphinxRecognizer::Options options;
    options.cacheDir = testing::TempDir() + "/kivo-recognizer-cache-" + std::to_string(::getpid());
    recognizer_ = new PocketsphinxRecognizer(*installedSpeechModel("en-US", defaultModelRoot()), *loop_, options);
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    std::filesystem::remove_all(testing::TempDir() + "/kivo-recognizer-cache-" + std::to_string(::getpid()));
    delete loop_;
  }

  // Serves the loop until `done` holds or `seconds` have passed.
  bool runUntil(const std::function<bool()>& done, double seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool met = false;
    std::function<void()> check = [&] {
      met = done();
      if (met || std::chrono::steady_clock::now() > deadline) {
        loop_->quit();
      } else {
        loop_->after(0.005, check);
      }
    };
    loop_->post(check);
    loop_->run();
    return met;
  }

  std::shared_ptr<RecognitionRequest> newRequest(bool partial = true) {
    auto request = std::make_shared<RecognitionRequest>();
    request->reportPartialResults = partial;
    return request;
  }

  static void append(RecognitionRequest& request, const std::vector<int16_t>& samples) {
    // In blocks, as capture delivers them.
    for (size_t pos = 0; pos < samples.size(); pos += 1024) {
      size_t n = std::min<size_t>(1024, samples.size() - pos);
      request.append(AudioBuffer{std::span<const int16_t>(samples.data() + pos, n)});
    }
  }

  static std::vector<int16_t> silence(double seconds) {
    return std::vector<int16_t>(static_cast<size_t>(seconds * kAudioSampleRate), 0);
  }

  static std::vector<int16_t> goForward_;
  static GlibRunLoop* loop_;
  static PocketsphinxRecognizer* recognizer_;
};

std::vector<int16_t> PocketsphinxRecognizerTest::goForward_;
GlibRunLoop* PocketsphinxRecognizerTest::loop_;
PocketsphinxRecognizer* PocketsphinxRecognizerTest::recognizer_;

// One decoder serves a chain of tasks, as a dictation run uses it.
TEST_F(PocketsphinxRecognizerTest, TasksOverOneDecoder) {
  ASSERT_THAT(goForward_, SizeIs(testing::Gt(16000u))) << "pocketsphinx-testdata is not installed";
  PocketsphinxRecognizer& recognizer = *recognizer_;

  // A pause after speech ends the task by itself, with partial results that
  // follow the hypothesis on the way.
  Reports first;
  auto request = newRequest();
  auto task = recognizer.recognitionTask(request, first.handler());
  append(*request, goForward_);
  append(*request, silence(1.0));
  ASSERT_TRUE(runUntil([&] { return first.finished(); }));
  ASSERT_THAT(first.errors, IsEmpty());
  ASSERT_GE(first.results.size(), 3u);
  EXPECT_EQ(lower(first.results.back().text), "go forward ten meters");
  for (size_t i = 0; i + 1 < first.results.size(); ++i) {
    EXPECT_FALSE(first.results[i].isFinal);
    if (i > 0) {
      EXPECT_NE(first.results[i].text, first.results[i - 1].text) << "a partial result that changed nothing";
    }
  }
  EXPECT_FALSE(request->audioEnded());

  // Ending the audio right after the speech gives the final result.
  Reports second;
  request = newRequest(/*partial=*/false);
  task = recognizer.recognitionTask(request, second.handler());
  append(*request, goForward_);
  request->endAudio();
  ASSERT_TRUE(runUntil([&] { return second.finished(); }));
  ASSERT_THAT(second.results, SizeIs(1));  // no partial results asked for
  EXPECT_EQ(lower(second.results[0].text), "go forward ten meters");

  // Ending audio that held no speech gives an empty final result.
  Reports quiet;
  request = newRequest();
  task = recognizer.recognitionTask(request, quiet.handler());
  append(*request, silence(0.5));
  request->endAudio();
  ASSERT_TRUE(runUntil([&] { return quiet.finished(); }));
  ASSERT_THAT(quiet.results, SizeIs(1));
  EXPECT_EQ(quiet.results[0].text, "");
  EXPECT_TRUE(quiet.results[0].isFinal);

  // Capture that broke down is the task's error.
  Reports broken;
  request = newRequest();
  task = recognizer.recognitionTask(request, broken.handler());
  request->append(AudioBuffer{{}, "audio: Connection terminated"});
  ASSERT_TRUE(runUntil([&] { return broken.finished(); }));
  EXPECT_THAT(broken.errors, testing::ElementsAre("audio: Connection terminated"));
}

// Speech that follows the end of an utterance in the same request, and audio
// that reaches a request after its task has finished, belong to the next
// tasks, in order: nothing is lost between utterances. (Each request is
// filled before its task starts, so the decoder sees it all at once.)
TEST_F(PocketsphinxRecognizerTest, AudioAfterAnUtteranceGoesToTheNextTasks) {
  PocketsphinxRecognizer& recognizer = *recognizer_;
  auto runTask = [&](std::shared_ptr<RecognitionRequest> request) {
    Reports reports;
    auto task = recognizer.recognitionTask(request, reports.handler());
    EXPECT_TRUE(runUntil([&] { return reports.finished(); }));
    EXPECT_THAT(reports.errors, IsEmpty());
    return reports.results.empty() ? std::string("<nothing>") : lower(reports.results.back().text);
  };

  auto first = newRequest();
  append(*first, goForward_);
  append(*first, silence(1.0));
  append(*first, goForward_);  // already there when the first utterance ends
  append(*first, silence(1.0));
  EXPECT_EQ(runTask(first), "go forward ten meters");

  // The tap has not moved on yet: this lands in the first request. The next
  // task finds its own request empty, and its utterance (the second one)
  // ends before anything arrives there.
  append(*first, goForward_);
  EXPECT_EQ(runTask(newRequest()), "go forward ten meters");

  auto third = newRequest();
  third->endAudio();
  EXPECT_EQ(runTask(third), "go forward ten meters");
}

// A decoder that lags behind the capture meets the end of the audio (a stop)
// only after an utterance end: that task reports it ended at a pause, and the
// speech after it is the next task's, even though no more audio will come.
TEST_F(PocketsphinxRecognizerTest, AnEndedRequestWithSpeechAfterAPause) {
  PocketsphinxRecognizer& recognizer = *recognizer_;
  auto runTask = [&](std::shared_ptr<RecognitionRequest> request) {
    Reports reports;
    auto task = recognizer.recognitionTask(request, reports.handler());
    EXPECT_TRUE(runUntil([&] { return reports.finished(); }));
    EXPECT_THAT(reports.errors, IsEmpty());
    return reports.results.empty() ? RecognitionResult{"<nothing>"} : reports.results.back();
  };
  auto lagged = newRequest();
  append(*lagged, goForward_);
  append(*lagged, silence(1.0));
  append(*lagged, goForward_);
  lagged->endAudio();
  RecognitionResult first = runTask(lagged);
  EXPECT_EQ(lower(first.text), "go forward ten meters");
  EXPECT_TRUE(first.isFinal);
  EXPECT_TRUE(first.atPause);

  auto last = newRequest();
  last->endAudio();
  RecognitionResult second = runTask(last);
  EXPECT_EQ(lower(second.text), "go forward ten meters");

  // Once the audio runs out without speech, the end of the audio ends the
  // task: no pause, so no task after it is needed.
  for (int i = 0; i < 2 && second.atPause; ++i) {
    auto ended = newRequest();
    ended->endAudio();
    second = runTask(ended);
    EXPECT_EQ(second.text, "");
  }
  EXPECT_FALSE(second.atPause) << "the end of the audio is no pause";
}

// The channel normalisation starts where it is told (means kept from an
// earlier run) and adapts from there; means of the wrong size are ignored.
TEST_F(PocketsphinxRecognizerTest, ChannelNormalisationStartsFromTheKeptMeans) {
  SpeechModel model = *installedSpeechModel("en-US", defaultModelRoot());
  auto adaptedAfterSpeech = [&](std::vector<float> seed) {
    PocketsphinxRecognizer recognizer(model, *loop_, {false, seed, nullptr, {}});
    EXPECT_EQ(recognizer.adaptedChannelMeans(), std::nullopt) << "means before any speech";
    Reports reports;
    auto request = newRequest(false);
    auto task = recognizer.recognitionTask(request, reports.handler());
    append(*request, silence(0.5));
    append(*request, goForward_);
    request->endAudio();
    EXPECT_TRUE(runUntil([&] { return reports.finished(); }));
    return recognizer.adaptedChannelMeans().value_or(std::vector<float>{});
  };
  std::vector<float> fresh = adaptedAfterSpeech({});
  ASSERT_EQ(fresh.size(), 13u);
  EXPECT_TRUE(plausibleChannelMeans(fresh));

  std::vector<float> loud = fresh;
  loud[0] += 20;  // kept from a louder channel
  std::vector<float> fromLoud = adaptedAfterSpeech(loud);
  ASSERT_EQ(fromLoud.size(), 13u);
  EXPECT_GT(fromLoud[0], fresh[0] + 5) << "the kept means were not used";
  EXPECT_LT(fromLoud[0], loud[0] - 2) << "the means did not adapt to the speech";

  std::vector<float> wrongSize(loud.begin(), loud.begin() + 10);
  std::vector<float> fromWrongSize = adaptedAfterSpeech(wrongSize);
  ASSERT_EQ(fromWrongSize.size(), 13u);
  EXPECT_FLOAT_EQ(fromWrongSize[0], fresh[0]) << "means of the wrong size were used";
}

TEST_F(PocketsphinxRecognizerTest, EveryTaskFailsWhenTheModelCannotBeLoaded) {
  std::filesystem::path broken = testing::TempDir() + "/broken-model";
  std::filesystem::create_directories(broken / "en-us" / "en-us");
  std::ofstream(broken / "en-us" / "en-us.lm.bin") << "not a language model";
  std::ofstream(broken / "en-us" / "cmudict-en-us.dict") << "hello HH AH L OW\n";
  std::optional<SpeechModel> model = installedSpeechModel("en-US", broken);
  ASSERT_TRUE(model);  // the files are there; only loading shows they are unusable
  PocketsphinxRecognizer recognizer(*model, *loop_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reports reports;
    auto request = newRequest();
    auto task = recognizer.recognitionTask(request, reports.handler());
    append(*request, goForward_);
    ASSERT_TRUE(runUntil([&] { return reports.finished(); }));
    EXPECT_THAT(reports.errors, testing::ElementsAre("could not load the speech model in " + (broken / "en-us").string()));
  }
}

// Releasing a request without ending it leaves its task waiting; a newer task
// takes the decoder over instead of queueing behind it forever.
TEST_F(PocketsphinxRecognizerTest, ANewTaskTakesOverFromOneLeftWaiting) {
  PocketsphinxRecognizer& recognizer = *recognizer_;
  Reports abandoned;
  auto task = recognizer.recognitionTask(newRequest(), abandoned.handler());
  Reports next;
  auto request = newRequest();
  task = recognizer.recognitionTask(request, next.handler());
  append(*request, goForward_);
  request->endAudio();
  ASSERT_TRUE(runUntil([&] { return next.finished(); }));
  EXPECT_EQ(lower(next.results.back().text), "go forward ten meters");
  EXPECT_TRUE(abandoned.results.empty() && abandoned.errors.empty());
}

}  // namespace
}  // namespace kivo
