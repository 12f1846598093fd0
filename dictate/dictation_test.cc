/*
 * Drives a Dictation by hand against fakes and checks the three things a run leaves behind: the
 * JSON lines it writes, the statuses it exits with and the calls the audio engine receives. A test
 * starts the run, answers the authorisation request, feeds results or errors to the newest
 * recognition task, triggers a stop and moves the fake clock forward. Callbacks from the platform
 * only post to the loop, so the fixture helpers drain the loop after each event before a test
 * looks at the outcome. The exit function records its status and returns, unlike in a real
 * process, so tests can also check that an ended run stays silent.
 */
#include "dictate/dictation.h"

#include <atomic>
#include <csignal>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictate/testing/fake_platform.h"
#include "dictate/testing/fake_run_loop.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeAudioEngine;
using testing::FakeAuthorizer;
using testing::FakeRecognizer;
using testing::FakeRunLoop;
using Lines = std::vector<nlohmann::json>;

// The line onResult writes for each result. It carries "final": false even when the result
// finishes its task, because only the closing line of a stopped run is final.
nlohmann::json transcript(const std::string& text) { return {{"text", text}, {"final", false}}; }
// The closing line of a run that ends with status 0. A run can also end with 0 without it, when
// the grace period passes and no task has finished any text.
nlohmann::json finalTranscript(const std::string& text) { return {{"text", text}, {"final", true}}; }
// The double braces matter: nlohmann::json reads a list of pairs whose first element is a string
// as an object, so this is {"error": text} and not an array.
nlohmann::json errorLine(const std::string& text) { return {{"error", text}}; }
// Written by onAudioStarted once capture has answered, just before the first task is created;
// restarted tasks do not repeat it.
const nlohmann::json kListening = {{"status", "listening"}};

// Runs a Dictation against the fakes: a hand-driven loop and recogniser, a
// pipe as standard input and an in-memory file as standard output.
class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test holds both ends of the pipe: the run watches the read end, and the test writes to
    // or closes the other.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    inputRead_ = fds[0];
    inputWrite_ = fds[1];
    // A file keeps what was written, so lines() can read the whole output again at any moment, and
    // the run can write without anyone draining it.
    output_ = ::memfd_create("dictation-output", 0);
    ASSERT_GE(output_, 0);
  }

  void TearDown() override {
    // Goes before the descriptors are closed, since the Dictation still holds a watch on the read
    // end, and its destructor calls the engine.
    dictation_.reset();
    for (int fd : {inputRead_, inputWrite_, output_})
      if (fd >= 0) ::close(fd);
  }

  // A fatal assertion inside a helper such as this returns from the helper only, not from the test
  // that called it.
  void startUp(const std::string& langArg = "en-US", bool haveRecognizer = true) {
    DictationPlatform platform{loop_, engine_, authorizer_, inputRead_, output_,
                               [this](int status) { exits_.push_back(status); }};
    // The exit callback above returns, so after it the run is kept quiet by its own ended_ flag
    // alone.
    dictation_ = std::make_unique<Dictation>(std::move(platform), langArg);
    dictation_->startUp(haveRecognizer ? &recognizer_ : nullptr);
    // Also lets the run notice input that had already ended before start-up. The authorisation
    // request stays unanswered here.
    ASSERT_TRUE(loop_.runPending());
  }

  // The answer reaches the run in two steps: the handler posts it to the loop, and draining the
  // loop then calls onAuthorization. With the fake engine's immediate answer, the same drain
  // carries on through the start of capture to the first task.
  void answerAuthorization(AuthorizationStatus status) {
    authorizer_.answer(status);
    ASSERT_TRUE(loop_.runPending());
  }

  // Start-up and a grant: the first task is listening.
  void startDictating() {
    // Any setting of the fakes, such as holdStart or onDevice, has to be made before this call to
    // have an effect on the start.
    startUp();
    answerAuthorization(AuthorizationStatus::authorized);
    ASSERT_EQ(recognizer_.tasks.size(), 1u);
  }

  void sigterm() {
    loop_.deliverSignal(SIGTERM);
    ASSERT_TRUE(loop_.runPending());
  }

  void writeInput(const std::string& bytes) {
    // The bytes must fit in the pipe, as nothing reads them until the loop runs on the next line.
    ASSERT_EQ(::write(inputWrite_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(loop_.runPending());
  }

  // This is the only write end, so closing it makes the run's next read return 0, which onInput
  // takes as the end of input and turns into stop().
  void closeInput() {
    ::close(inputWrite_);
    // Keeps TearDown from closing the same number a second time.
    inputWrite_ = -1;
    // Fails if the input handler keeps finding the descriptor readable.
    ASSERT_TRUE(loop_.runPending());
  }

  // Looked up afresh on each call: a final result makes the run start another task, so two
  // successive calls may return different tasks. Keep the request or the task itself to look at an
  // older one.
  FakeRecognizer::Task& task() { return recognizer_.lastTask(); }
  // Needs startUp() first; until then there is no Dictation to ask.
  const DictationState& state() { return dictation_->state(); }

  // Everything written to standard output, split into lines; each must be
  // one JSON object ending in a line feed.
  Lines lines() {
    // Starts from the beginning of the file each time, so the result is the whole history of the
    // run and not just what is new since the last call.
    std::string bytes;
    char buffer[4096];
    off_t offset = 0;
    // pread takes its own offset and leaves the file position alone. The run writes through the
    // same descriptor, so a plain read with a seek would move the place where its next line lands.
    for (ssize_t n; (n = ::pread(output_, buffer, sizeof buffer, offset)) > 0; offset += n) bytes.append(buffer, n);
    Lines parsed;
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "output does not end in a line feed: " << bytes;
      // Needed for the loop to end: npos + 1 wraps to 0, which would send the scan back to the
      // first line for ever.
      if (end == std::string::npos) break;
      std::string line = bytes.substr(start, end - start);
      // With exceptions turned off, malformed text gives a discarded value, which is not an
      // object, so it shows up as a failed expectation with the offending line.
      nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(object.is_object()) << "not a JSON object line: " << line;
      parsed.push_back(object);
      start = end + 1;
    }
    return parsed;
  }

  FakeRunLoop loop_;
  FakeAudioEngine engine_;
  FakeAuthorizer authorizer_;
  FakeRecognizer recognizer_;
  // Each status passed to exit, in order. Comparing the whole list also proves that the run ended
  // once and not twice.
  std::vector<int> exits_;
  // Declared after the fakes, so it is destroyed before them: the Dictation keeps references to
  // them and uses the engine in its destructor.
  std::unique_ptr<Dictation> dictation_;
  // -1 marks a descriptor that is not open, which lets TearDown cope with a SetUp that failed
  // halfway.
  int inputRead_ = -1;
  int inputWrite_ = -1;
  int output_ = -1;
};

// One captured block of 160 samples. The tests compare sample counts, so one capture adds 160 to
// the request that receives it and two add 320.
const std::vector<int16_t> kSomeAudio(160, 42);

// ---------------------------------------------------------------- start-up

TEST(LocaleArgumentTest, FirstArgumentOrEnglish) {
  const char* none[] = {"kivo-dictate"};
  const char* one[] = {"kivo-dictate", "de-DE"};
  const char* two[] = {"kivo-dictate", "fr-FR", "it-IT"};
  // argc is 1 when only the program name is present, so the array's second element is not read.
  EXPECT_EQ(localeArgument(1, none), "en-US");
  EXPECT_EQ(localeArgument(2, one), "de-DE");
  EXPECT_EQ(localeArgument(3, two), "fr-FR");
}

// startUp finishes with status 1 before it creates a watch or asks for authorisation, so a missing
// recogniser leaves nothing to undo.
TEST_F(DictationTest, NoRecognizerWritesOneErrorAndSetsNothingUp) {
  startUp("xx-XX", /*haveRecognizer=*/false);
  EXPECT_THAT(lines(), ElementsAre(errorLine("no recognizer for xx-XX")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_EQ(loop_.signalWatchCount(SIGTERM), 0u);
  EXPECT_EQ(loop_.readWatchCount(), 0u);
  EXPECT_EQ(authorizer_.requests, 0);
  EXPECT_THAT(engine_.calls, IsEmpty());
}

TEST_F(DictationTest, NoRecognizerErrorIsWrittenEvenForAnIdentifierThatIsNotUtf8) {
  startUp("en\xff", /*haveRecognizer=*/false);
  // The byte 0xFF never occurs in UTF-8. It comes out as EF BF BD, the encoding of the replacement
  // character U+FFFD, while the valid "en" before it is kept.
  EXPECT_THAT(lines(), ElementsAre(errorLine("no recognizer for en\xEF\xBF\xBD")));
  EXPECT_THAT(exits_, ElementsAre(1));
}

// The loop has been drained with the request still open, which shows that start-up returns without
// the answer.
TEST_F(DictationTest, StartUpWatchesBothTriggersAndAsksWithoutWaiting) {
  startUp();
  EXPECT_EQ(loop_.signalWatchCount(SIGTERM), 1u);
  EXPECT_EQ(loop_.readWatchCount(), 1u);
  EXPECT_EQ(authorizer_.requests, 1);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(exits_, IsEmpty());
  EXPECT_THAT(engine_.calls, IsEmpty());  // no capture before the grant
  EXPECT_FALSE(state().stopping);
  EXPECT_EQ(state().errStreak, 0);
  EXPECT_EQ(state().accumulated, "");
  EXPECT_FALSE(state().request);
  EXPECT_EQ(state().task, nullptr);
}

// ----------------------------------------------------------- authorisation

class NotAuthorizedTest : public DictationTest, public ::testing::WithParamInterface<int> {};

TEST_P(NotAuthorizedTest, AnyAnswerButAuthorizedEndsWithNotAuthorized) {
  startUp();
  // The parameter is an int so that a number outside the named answers can be passed too.
  answerAuthorization(static_cast<AuthorizationStatus>(GetParam()));
  EXPECT_THAT(lines(), ElementsAre(errorLine("speech not authorized")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_THAT(engine_.calls, IsEmpty());
  EXPECT_THAT(recognizer_.tasks, IsEmpty());
}

// onAuthorization compares with `authorized` alone and sends everything else to the error, so the
// bare 7 must end the run just as a denial does.
INSTANTIATE_TEST_SUITE_P(Answers, NotAuthorizedTest,
                         ::testing::Values(static_cast<int>(AuthorizationStatus::notDetermined),
                                           static_cast<int>(AuthorizationStatus::denied),
                                           static_cast<int>(AuthorizationStatus::restricted), 7));

TEST_F(DictationTest, GrantStartsCaptureThenListens) {
  startDictating();
  EXPECT_THAT(lines(), ElementsAre(kListening));
  // The tap goes in before the engine starts, so it is in place for the first captured block.
  EXPECT_THAT(engine_.calls, ElementsAre("installTap", "start"));
  EXPECT_TRUE(engine_.running);
  // The slot read by the tap and the task must share one request object; otherwise captured audio
  // would go to a request no task listens to.
  EXPECT_EQ(state().request.get(), task().request);
  EXPECT_EQ(state().task, recognizer_.tasks[0]);
  EXPECT_TRUE(task().request->reportPartialResults);
  EXPECT_TRUE(task().request->addsPunctuation);
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(DictationTest, AnswerFromAnotherThreadIsActedOnOnlyByTheLoop) {
  startUp();
  std::thread platformThread([this] { authorizer_.answer(AuthorizationStatus::authorized); });
  // Joining first makes the next check certain: the answer has been given in full, and still
  // nothing has happened.
  platformThread.join();
  EXPECT_THAT(engine_.calls, IsEmpty());  // posted, not run on the answering thread
  ASSERT_TRUE(loop_.runPending());
  EXPECT_THAT(engine_.calls, ElementsAre("installTap", "start"));
  EXPECT_THAT(lines(), ElementsAre(kListening));
}

// start() asks about on-device recognition before it installs the tap, so the engine sees no call
// at all.
TEST_F(DictationTest, GrantWithoutOnDeviceRecognitionFailsBeforeTouchingAudio) {
  recognizer_.onDevice = false;
  startUp("en-GB");
  answerAuthorization(AuthorizationStatus::authorized);
  EXPECT_THAT(lines(), ElementsAre(errorLine("on-device dictation isn't available for en-GB on this Mac")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_THAT(engine_.calls, IsEmpty());
}

// onAudioStarted puts "audio: " before the engine's message and finishes before listen(), so there
// is neither a listening line nor a task.
TEST_F(DictationTest, GrantWithAudioThatWillNotStartFails) {
  engine_.startAnswer = Status::ioError("Connection refused");
  startUp();
  answerAuthorization(AuthorizationStatus::authorized);
  EXPECT_THAT(lines(), ElementsAre(errorLine("audio: Connection refused")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_THAT(recognizer_.tasks, IsEmpty());
}

// A sound server may be slow to answer, or never answer: the wait runs in
// the loop, bounded, and stop triggers are served meanwhile.
TEST_F(DictationTest, CaptureSlowToStartIsWaitedForInTheLoop) {
  // Holds back the engine's answer until the test calls answerStart().
  engine_.holdStart = true;
  startUp();
  answerAuthorization(AuthorizationStatus::authorized);
  EXPECT_THAT(engine_.calls, ElementsAre("installTap", "start"));
  EXPECT_TRUE(state().audioStarting);
  // At 4.9 of the 5.0 seconds the run must still be waiting, without output.
  loop_.advance(Dictation::kAudioStartTimeout - 0.1);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(recognizer_.tasks, IsEmpty());
  std::thread audioThread([this] { ASSERT_TRUE(engine_.answerStart()); });
  audioThread.join();
  EXPECT_THAT(lines(), IsEmpty());  // posted, not acted on by the answering thread
  ASSERT_TRUE(loop_.runPending());
  EXPECT_THAT(lines(), ElementsAre(kListening));
  ASSERT_EQ(recognizer_.tasks.size(), 1u);
  // The clock moves from 4.9 to 5.9 seconds. The timer due at 5.0 was dropped when the answer was
  // handled, and its callback would also have found audioStarting false.
  loop_.advance(1.0);  // the bound has passed, and does nothing now
  EXPECT_THAT(exits_, IsEmpty());
  EXPECT_THAT(lines(), ElementsAre(kListening));
}

TEST_F(DictationTest, CaptureThatDoesNotStartWithinTheBoundIsAnAudioError) {
  engine_.holdStart = true;
  startUp();
  answerAuthorization(AuthorizationStatus::authorized);
  // Reaches the bound exactly, which is enough for the timer to fire. The 5 in the message is the
  // same constant cut to a whole number.
  loop_.advance(Dictation::kAudioStartTimeout);
  EXPECT_THAT(lines(), ElementsAre(errorLine("audio: the sound server did not answer within 5 seconds")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_THAT(engine_.calls, ElementsAre("installTap", "start", "removeTap", "stop"));
  // Stopping the engine has to cancel the pending start, leaving no answer to deliver.
  EXPECT_FALSE(engine_.answerStart()) << "the start was not given up";
}

// Both stop triggers while capture is starting: the start is given up and
// the run ends when the grace period does, with no line; an answer already
// on its way to the loop is dropped.
class StopWhileCaptureStartsTest : public DictationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopWhileCaptureStartsTest, GivesTheStartUpAndEndsInTheGracePeriod) {
  const bool answerOnItsWay = GetParam();
  engine_.holdStart = true;
  startUp();
  answerAuthorization(AuthorizationStatus::authorized);
  loop_.advance(1.0);
  // In this case the answer is already queued when the signal comes. stop() clears audioStarting,
  // and onAudioStarted returns at once when it finds the flag false, so no listening line appears.
  if (answerOnItsWay) {
    ASSERT_TRUE(engine_.answerStart());
    sigterm();
  } else {
    closeInput();
  }
  EXPECT_THAT(engine_.calls, ElementsAre("installTap", "start", "removeTap", "stop"));
  EXPECT_FALSE(engine_.answerStart());
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(recognizer_.tasks, IsEmpty());
  // With no finished text, onGraceEnded exits with 0 and writes nothing.
  loop_.advance(Dictation::kStopGrace);
  EXPECT_THAT(exits_, ElementsAre(0));
  EXPECT_THAT(lines(), IsEmpty());
  // Moves the clock to 8 seconds, well past the 5 at which the start would have timed out. A timer
  // left behind by stop() would add an error line and a second exit.
  loop_.advance(Dictation::kAudioStartTimeout);
  EXPECT_THAT(exits_, ElementsAre(0));
}

INSTANTIATE_TEST_SUITE_P(AnswerPosted, StopWhileCaptureStartsTest, ::testing::Bool());

// ------------------------------------------------------------ the tap

TEST_F(DictationTest, TapFeedsTheNewestRequestOnly) {
  startDictating();
  engine_.capture(kSomeAudio);
  // Kept here because task() refers to the second task after the final result below.
  std::shared_ptr<RecognitionRequest> first = task().request;
  EXPECT_EQ(first->samplesAppended(), kSomeAudio.size());

  task().final("one");
  ASSERT_EQ(recognizer_.tasks.size(), 2u);
  engine_.capture(kSomeAudio);
  engine_.capture(kSomeAudio);
  EXPECT_EQ(first->samplesAppended(), kSomeAudio.size());
  // The tap was installed once. It asks the slot for the current request at each block, so
  // replacing the request redirects the audio without touching the engine.
  EXPECT_EQ(task().request->samplesAppended(), 2 * kSomeAudio.size());
  EXPECT_FALSE(first->audioEnded());  // a replaced request is released, not ended
}

// Capture runs on its own thread while the main thread keeps replacing the
// request (each final result starts a new task): no block may be lost or
// land in a request twice. Run under ThreadSanitizer as well.
TEST_F(DictationTest, TapHandOffWhileTasksAreReplaced) {
  startDictating();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> captured{0};
  std::thread audio([&] {
    while (!done.load()) {
      engine_.capture(kSomeAudio);
      // Counted after capture() has returned, so once the thread is joined the total covers each
      // block handed to the tap.
      captured += kSomeAudio.size();
    }
  });
  // Each empty final result starts a new task straight away on this thread, without the loop. 2000
  // of them after the first task give the 2001 tasks checked at the end.
  for (int i = 0; i < 2000; ++i) task().final("");
  while (captured.load() < 100 * kSomeAudio.size()) std::this_thread::yield();
  // Set only after at least 100 blocks have been captured, so the test cannot pass just because
  // the audio thread was slow to begin.
  done = true;
  audio.join();
  uint64_t received = 0;
  // The sum over all requests ever used must equal what was captured: a lost block would make it
  // smaller, a block delivered twice larger.
  for (const auto& t : recognizer_.tasks) received += t->request->samplesAppended();
  EXPECT_EQ(received, captured.load());
  EXPECT_EQ(recognizer_.tasks.size(), 2001u);
}

// ------------------------------------------------------------- results

TEST_F(DictationTest, EveryResultIsTheWholeTranscriptSoFar) {
  startDictating();
  task().partial("hello");
  task().partial("hello there");
  task().final("Hello there.");
  ASSERT_EQ(recognizer_.tasks.size(), 2u);  // the next task starts at once
  // A finished task is followed by the next one directly; the restart delay is for errors.
  EXPECT_THAT(loop_.timersDue(), IsEmpty());
  task().partial("How");
  task().final("How are you");
  // An empty partial repeats the accumulated text with no trailing space, which is why the last
  // two expected lines are equal.
  task().partial("");
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("hello"), transcript("hello there"),
                                   transcript("Hello there."), transcript("Hello there. How"),
                                   transcript("Hello there. How are you"), transcript("Hello there. How are you")));
  EXPECT_EQ(state().accumulated, "Hello there. How are you");
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(DictationTest, EmptyFinalTextKeepsAccumulatedAndStartsTheNextTask) {
  startDictating();
  task().final("first");
  // fullText("") returns "first", which is stored back as accumulated, so an empty utterance
  // neither erases text nor adds a space.
  task().final("");
  ASSERT_EQ(recognizer_.tasks.size(), 3u);
  EXPECT_EQ(state().accumulated, "first");
  EXPECT_EQ(state().task, recognizer_.tasks[2]);
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("first"), transcript("first")));
}

TEST_F(DictationTest, HandlerCallWithNeitherResultNorErrorDoesNothing) {
  startDictating();
  task().handler(std::nullopt, Status::ok());
  EXPECT_THAT(lines(), ElementsAre(kListening));
  EXPECT_EQ(state().task, recognizer_.tasks[0]);
  EXPECT_THAT(loop_.timersDue(), IsEmpty());
}

TEST_F(DictationTest, ResultAndErrorInOneCallTakeTheResultStepsThenTheErrorSteps) {
  startDictating();
  task().fail("first failure");
  loop_.advance(Dictation::kRestartDelay);
  // At this point the streak is 1 and the second task is running. The result sets the streak to 0
  // and starts a third task; the error then drops that task, raises the streak to 1 and schedules
  // the fourth.
  task().handler(RecognitionResult{"done", true}, Status::ioError("late failure"));
  // The result reset the streak and started a task; the error then dropped
  // that task and counted one.
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("done")));
  EXPECT_EQ(state().accumulated, "done");
  EXPECT_EQ(state().errStreak, 1);
  EXPECT_EQ(state().task, nullptr);
  ASSERT_EQ(recognizer_.tasks.size(), 3u);
  loop_.advance(Dictation::kRestartDelay);
  EXPECT_EQ(recognizer_.tasks.size(), 4u);
}

// -------------------------------------------------------------- errors

TEST_F(DictationTest, TenErrorsInARowRestartAndTheEleventhEndsTheRun) {
  startDictating();
  // The streak is compared before it is raised. Errors 1 to 10 find it at 0 to 9, within
  // kMaxRestartedStreak, and restart; the eleventh finds 10 and ends the run.
  for (int error = 1; error <= 10; ++error) {
    SCOPED_TRACE(error);
    double failedAt = loop_.now();
    std::shared_ptr<RecognitionRequest> failedRequest = task().request;
    task().fail("failure " + std::to_string(error));
    EXPECT_EQ(state().errStreak, error);
    EXPECT_EQ(state().task, nullptr);
    // Restart pending: the tap still feeds the failed task's request.
    EXPECT_EQ(state().request.get(), failedRequest);
    engine_.capture(kSomeAudio);
    EXPECT_EQ(failedRequest->samplesAppended(), kSomeAudio.size());
    // Exactly one timer may be pending, due 0.15 seconds after this failure.
    ASSERT_THAT(loop_.timersDue(), ElementsAre(failedAt + Dictation::kRestartDelay));
    loop_.advance(Dictation::kRestartDelay - 0.01);
    EXPECT_EQ(recognizer_.tasks.size(), static_cast<size_t>(error));
    loop_.advance(0.01);
    EXPECT_EQ(recognizer_.tasks.size(), static_cast<size_t>(error) + 1);
    EXPECT_EQ(state().request.get(), task().request);
  }
  // Restarts are silent: ten failures have added no line to the output.
  EXPECT_THAT(lines(), ElementsAre(kListening));
  EXPECT_THAT(exits_, IsEmpty());

  task().fail("the eleventh");
  EXPECT_THAT(lines(), ElementsAre(kListening, errorLine("the eleventh")));
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_THAT(loop_.timersDue(), IsEmpty());
}

TEST_F(DictationTest, AResultBetweenErrorsResetsTheStreak) {
  startDictating();
  // Waits out the restart delay after each failure, so that the next one hits a new task.
  auto failTimes = [this](int count) {
    for (int i = 0; i < count; ++i) {
      task().fail("failure");
      loop_.advance(Dictation::kRestartDelay);
    }
  };
  failTimes(9);
  EXPECT_EQ(state().errStreak, 9);
  task().partial("words");  // a partial result counts as well
  EXPECT_EQ(state().errStreak, 0);
  // Without the reset, the second of these would already have been the eleventh error in a row and
  // ended the run.
  failTimes(10);
  EXPECT_EQ(state().errStreak, 10);
  EXPECT_THAT(exits_, IsEmpty());
  task().fail("now too many");
  EXPECT_THAT(exits_, ElementsAre(1));
  EXPECT_EQ(lines().back(), errorLine("now too many"));
}

// ---------------------------------------------------------------- stop

TEST_F(DictationTest, StopRemovesTheTapStopsCaptureThenEndsTheAudio) {
  startDictating();
  // Forgets the calls made at start-up, so that the list below holds those of the stop alone.
  engine_.calls.clear();
  std::shared_ptr<RecognitionRequest> request = task().request;
  closeInput();
  EXPECT_TRUE(state().stopping);
  EXPECT_THAT(engine_.calls, ElementsAre("removeTap", "stop"));
  EXPECT_TRUE(request->audioEnded());
  // The clock has not moved since start-up, so the due time equals the length of the grace period.
  // It is also the sole timer: the one bounding the start of capture is gone.
  EXPECT_THAT(loop_.timersDue(), ElementsAre(Dictation::kStopGrace));
  EXPECT_EQ(state().task, recognizer_.tasks[0]);  // the task is left to answer
  EXPECT_EQ(state().stdinSrc, nullptr);           // end of input is not watched again
  // The signal stays watched, but another SIGTERM finds `stopping` set and changes nothing.
  EXPECT_EQ(loop_.signalWatchCount(SIGTERM), 1u);
}

TEST_F(DictationTest, StopAnsweredByAFinalResult) {
  startDictating();
  task().final("first part");
  task().partial("second");
  sigterm();
  task().partial("second part");  // results go on while stopping
  EXPECT_THAT(exits_, IsEmpty());
  task().final("second part");
  // The last result gives two lines with the same text: first the ordinary one with "final":
  // false, then the closing one.
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("first part"), transcript("first part second"),
                                   transcript("first part second part"), transcript("first part second part"),
                                   finalTranscript("first part second part")));
  EXPECT_THAT(exits_, ElementsAre(0));
  EXPECT_EQ(recognizer_.tasks.size(), 2u);  // no task after the stop
}

// A recogniser that lags behind the capture can find the end of an
// utterance only after the stop, with captured speech still to decode after
// it. That speech must reach the final line: each answer at a pause while
// stopping gets one more task, whose audio is ended at once, until a task
// answers at the end of its audio, fails, or the grace period runs out.
struct LaggingStopCase {
  const char* name;
  // How each task after the stop answers: "pause:TEXT", "final:TEXT",
  // "fail", or "silent" (no answer).
  std::vector<std::string> answers;
  std::string finalText;
};

// GoogleTest finds this by argument-dependent lookup and uses it in messages, which then show the
// case's name instead of its raw bytes.
void PrintTo(const LaggingStopCase& c, std::ostream* os) { *os << c.name; }

class LaggingStopTest : public DictationTest, public ::testing::WithParamInterface<LaggingStopCase> {};

TEST_P(LaggingStopTest, SpeechAfterAPauseReachesTheFinalLine) {
  const LaggingStopCase& c = GetParam();
  startDictating();
  task().final("before");
  task().partial("hello");
  engine_.capture(kSomeAudio);
  sigterm();
  // Two tasks exist by now: "before" finished the first, and the second has so far reported only a
  // partial "hello".
  size_t tasksAtStop = recognizer_.tasks.size();
  for (size_t i = 0; i < c.answers.size(); ++i) {
    SCOPED_TRACE(c.answers[i]);
    ASSERT_THAT(exits_, IsEmpty());
    // Answer number i needs i tasks beyond those at the stop, as each earlier answer was at a
    // pause and started one more.
    ASSERT_EQ(recognizer_.tasks.size(), tasksAtStop + i) << "one task per answer at a pause";
    FakeRecognizer::Task& current = task();
    EXPECT_TRUE(current.request->audioEnded()) << "a task after the stop waits for audio that cannot come";
    EXPECT_EQ(state().request.get(), current.request);
    const std::string& answer = c.answers[i];
    // Both prefixes are 6 characters long, so substr(6) is the text, possibly empty. "silent"
    // matches none of the three branches and leaves the task unanswered.
    if (answer.rfind("pause:", 0) == 0) current.finalAtPause(answer.substr(6));
    if (answer.rfind("final:", 0) == 0) current.final(answer.substr(6));
    if (answer == "fail") current.fail("no speech");
  }
  // Ends the run in the silent case. In the others the run is already over, and the grace timer
  // must not add a second exit.
  loop_.advance(Dictation::kStopGrace);
  EXPECT_EQ(lines().back(), finalTranscript(c.finalText));
  EXPECT_THAT(exits_, ElementsAre(0));
  EXPECT_EQ(engine_.calls.back(), "stop") << "capture was started again";
}

// In TwoPauses the accumulated text grows from "before" to "before hello" and "before hello
// world"; the empty last answer adds nothing and closes the run. In NextTaskFails the error ends
// it with what was accumulated so far.
INSTANTIATE_TEST_SUITE_P(
    Answers, LaggingStopTest,
    ::testing::Values(LaggingStopCase{"NextTaskFinishes", {"pause:hello", "final:world"}, "before hello world"},
                      LaggingStopCase{"TwoPauses", {"pause:hello", "pause:world", "final:"}, "before hello world"},
                      LaggingStopCase{"NextTaskFails", {"pause:hello", "fail"}, "before hello"},
                      LaggingStopCase{"NextTaskNeverAnswers", {"pause:hello", "silent"}, "before hello"},
                      LaggingStopCase{"EndOfAudioEndsAtOnce", {"final:hello"}, "before hello"}),
    [](const ::testing::TestParamInfo<LaggingStopCase>& info) { return std::string(info.param.name); });

// While dictating, an answer at a pause simply starts the next task, whose
// request keeps receiving audio.
TEST_F(DictationTest, AnswerAtAPauseWhileDictatingListensOn) {
  startDictating();
  task().finalAtPause("hello");
  ASSERT_EQ(recognizer_.tasks.size(), 2u);
  EXPECT_FALSE(task().request->audioEnded());
  engine_.capture(kSomeAudio);
  EXPECT_EQ(task().request->samplesAppended(), kSomeAudio.size());
  EXPECT_THAT(exits_, IsEmpty());
}

// A stop whose last task answers with an error ends with what earlier tasks
// finished (nothing, or "kept"); text seen only in partial results is lost.
class StopAnsweredByErrorTest : public DictationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StopAnsweredByErrorTest, EndsWithTheFinishedTextOnly) {
  startDictating();
  // For the empty parameter no task finishes before the stop.
  if (!GetParam().empty()) task().final(GetParam());
  task().partial("only partial");
  sigterm();
  task().fail("cancelled");
  // An error while stopping writes the final line even when nothing was finished, with an empty
  // text. The end of the grace period, by contrast, writes none in that case.
  EXPECT_EQ(lines().back(), finalTranscript(GetParam()));
  EXPECT_THAT(exits_, ElementsAre(0));
}

INSTANTIATE_TEST_SUITE_P(Finished, StopAnsweredByErrorTest, ::testing::Values("", "kept"));

// A stop that its last task never answers ends after the grace period, with
// a final line only when some task had finished.
class UnansweredStopTest : public DictationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnansweredStopTest, EndsWhenTheGracePeriodEnds) {
  const std::string finished = GetParam();
  startDictating();
  if (!finished.empty()) task().final(finished);
  task().partial("never finished");
  closeInput();
  // One millisecond short of the limit the run must still be waiting for its task.
  loop_.advance(Dictation::kStopGrace - 0.001);
  EXPECT_THAT(exits_, IsEmpty());
  loop_.advance(0.001);
  EXPECT_THAT(exits_, ElementsAre(0));
  Lines all = lines();
  if (finished.empty()) {
    // No closing line was written, so the interim line is still the last one.
    EXPECT_EQ(all.back(), transcript("never finished"));
  } else {
    EXPECT_EQ(all.back(), finalTranscript(finished));
  }
}

INSTANTIATE_TEST_SUITE_P(Finished, UnansweredStopTest, ::testing::Values("", "said"));

TEST_F(DictationTest, StopDuringTheRestartDelayStartsNoTask) {
  startDictating();
  task().final("before");
  // Until listen() runs again, the slot keeps the request of the task that failed.
  std::shared_ptr<RecognitionRequest> failed = task().request;
  task().fail("failure");
  loop_.advance(0.05);
  sigterm();
  EXPECT_TRUE(failed->audioEnded());  // the failed task's request is the current one
  // The clock is now at 0.20 seconds, past the restart due at 0.15. Its callback has run, seen
  // `stopping` and started nothing.
  loop_.advance(Dictation::kRestartDelay);
  EXPECT_EQ(recognizer_.tasks.size(), 2u);
  EXPECT_THAT(exits_, IsEmpty());
  loop_.advance(Dictation::kStopGrace);
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("before"), finalTranscript("before")));
  EXPECT_THAT(exits_, ElementsAre(0));
}

TEST_F(DictationTest, RepeatedStopsRunTheSequenceOnce) {
  startDictating();
  engine_.calls.clear();
  sigterm();
  loop_.advance(1.0);
  // The later triggers come at 1.0 second, yet the one pending timer is still due at 2.0: a
  // repeated stop does not extend the grace period.
  sigterm();
  closeInput();
  EXPECT_THAT(engine_.calls, ElementsAre("removeTap", "stop"));
  EXPECT_THAT(loop_.timersDue(), ElementsAre(Dictation::kStopGrace));
  loop_.advance(1.0);
  EXPECT_THAT(exits_, ElementsAre(0));
}

TEST_F(DictationTest, InputBytesChangeNothing) {
  startDictating();
  // onInput has to read the bytes although it ignores them; left in the pipe, they would keep the
  // descriptor readable and the loop busy.
  writeInput("a line of text\n");
  writeInput("x");
  EXPECT_FALSE(state().stopping);
  EXPECT_NE(state().stdinSrc, nullptr);
  EXPECT_THAT(lines(), ElementsAre(kListening));
  task().partial("still going");
  EXPECT_EQ(lines().back(), transcript("still going"));
}

TEST_F(DictationTest, InputAlreadyEndedAtStartUpStops) {
  ::close(inputWrite_);
  inputWrite_ = -1;
  // The drain inside this call already meets the end of input, so the stop precedes any answer
  // about authorisation, which this test never gives.
  startUp();
  EXPECT_TRUE(state().stopping);
  loop_.advance(Dictation::kStopGrace);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(exits_, ElementsAre(0));
  EXPECT_THAT(engine_.calls, ElementsAre("removeTap", "stop"));  // stopping capture that never ran is harmless
}

// A stop before the grant: the authorisation may still arrive within the
// grace period and is acted on.
TEST_F(DictationTest, LateGrantDuringTheGracePeriodStillListens) {
  startUp();
  sigterm();
  loop_.advance(1.0);
  // onAuthorization is guarded by ended_ and not by `stopping`, so a grant at 1.0 second still
  // starts capture and a task.
  answerAuthorization(AuthorizationStatus::authorized);
  ASSERT_EQ(recognizer_.tasks.size(), 1u);
  EXPECT_TRUE(engine_.running);
  task().partial("late words");
  // Completes the 2.0 seconds counted from the stop; the late grant does not restart that count.
  // "late words" was only a partial result, so no final line follows.
  loop_.advance(1.0);
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("late words")));
  EXPECT_THAT(exits_, ElementsAre(0));
}

TEST_F(DictationTest, LateGrantThatFinishesATaskEndsWithItsText) {
  startUp();
  sigterm();
  answerAuthorization(AuthorizationStatus::authorized);
  // The run is already stopping, so this final result ends it at once, without waiting for the
  // grace period.
  task().final("quick");
  EXPECT_THAT(lines(), ElementsAre(kListening, transcript("quick"), finalTranscript("quick")));
  EXPECT_THAT(exits_, ElementsAre(0));
}

TEST_F(DictationTest, LateDenialDuringTheGracePeriodEndsWithStatusOne) {
  startUp();
  closeInput();
  loop_.advance(1.5);
  answerAuthorization(AuthorizationStatus::denied);
  EXPECT_THAT(lines(), ElementsAre(errorLine("speech not authorized")));
  EXPECT_THAT(exits_, ElementsAre(1));
  // The clock passes 2.0 seconds, when the grace timer is due. Its callback finds the run ended,
  // so the status stays 1 and no second exit follows.
  loop_.advance(1.0);
  EXPECT_THAT(exits_, ElementsAre(1));
}

// A failure to start capture ends the run with its error at once, ahead of the status 0 that the
// grace period would have given.
TEST_F(DictationTest, LateGrantWithFailingAudioEndsWithStatusOne) {
  engine_.startAnswer = Status::ioError("No such entity");
  startUp();
  sigterm();
  answerAuthorization(AuthorizationStatus::authorized);
  EXPECT_THAT(lines(), ElementsAre(errorLine("audio: No such entity")));
  EXPECT_THAT(exits_, ElementsAre(1));
}

TEST_F(DictationTest, WhileStoppingTheRestartTimerDoesNothing) {
  startDictating();
  task().fail("failure");
  std::shared_ptr<FakeRecognizer::Task> failed = recognizer_.tasks[0];
  sigterm();
  loop_.advance(Dictation::kRestartDelay);
  EXPECT_EQ(recognizer_.tasks.size(), 1u);
  // Only 0.15 seconds have passed since the stop, so the run is still in its grace period.
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(DictationTest, NothingHappensAfterTheRunHasEnded) {
  startDictating();
  task().partial("words");
  sigterm();
  task().final("words");
  ASSERT_THAT(exits_, ElementsAre(0));
  Lines before = lines();
  // The fake recogniser still holds the finished task, so its handler can be called again. The
  // handler checks ended_ before it reaches onResult, and the calls below meet the same guard in
  // their own callbacks.
  task().final("more");
  task().fail("failure");
  sigterm();
  loop_.advance(Dictation::kStopGrace);
  EXPECT_EQ(lines(), before);
  EXPECT_THAT(exits_, ElementsAre(0));
}

// ------------------------------------------------------------- output

TEST_F(DictationTest, TranscriptsNeedingEscapesStayOneObjectPerLine) {
  // The last text is given its length, 3 + 1 + 4 = 8, because a string built from the bare literal
  // would stop at the NUL.
  const std::vector<std::string> texts = {
      "say \"cheese\"", "back\\slash", "two\nlines\r\n", "tab\there", "Grüße, 東京, ☃", std::string("nul\0byte", 8),
  };
  startDictating();
  for (const std::string& text : texts) task().final(text);
  Lines all = lines();
  // One line per text plus the listening line. A line feed written unescaped would split a line
  // and break this count.
  ASSERT_EQ(all.size(), texts.size() + 1);
  std::string expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Mirrors how the run accumulates: the first text stands alone, and each later one follows
    // after a single space.
    expected = i == 0 ? texts[i] : expected + " " + texts[i];
    EXPECT_EQ(all[i + 1], transcript(expected));
  }
}

// -------------------------------------------------------------- fullText

struct FullTextCase {
  std::string finished;  // the text of a finished task, which sets accumulated
  std::string taskText;
  std::string expected;
};

class FullTextTest : public DictationTest, public ::testing::WithParamInterface<FullTextCase> {};

TEST_P(FullTextTest, JoinsWithOneSpaceAndNormalisesNothing) {
  const FullTextCase& c = GetParam();
  startDictating();
  // A finished " " is not empty, so it does go through a task and becomes the accumulated text.
  if (!c.finished.empty()) task().final(c.finished);
  ASSERT_EQ(state().accumulated, c.finished);
  EXPECT_EQ(dictation_->fullText(c.taskText), c.expected);
}

// Only truly empty parts are left out; blanks count as text. "hello " and "world" therefore join
// with two spaces, its own and the separator, and "hello" with " " gives "hello" followed by two
// spaces.
INSTANTIATE_TEST_SUITE_P(Cases, FullTextTest,
                         ::testing::Values(FullTextCase{"", "hello", "hello"}, FullTextCase{"hello", "", "hello"},
                                           FullTextCase{"hello", "world", "hello world"},
                                           FullTextCase{"hello ", "world", "hello  world"},
                                           FullTextCase{"hello", " ", "hello  "},
                                           FullTextCase{" ", "world", "  world"}, FullTextCase{"", "", ""}));

}  // namespace
}  // namespace kivo
