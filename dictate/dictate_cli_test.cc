// The real kivo-dictate binary on real audio: a PulseAudio daemon of the
// test's own serves as the desktop's sound server, speech is played into its
// null sink, and the tool records the sink's monitor as the default source.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"
#include "dictate/testing/pulse_server.h"

namespace kivo {
namespace {

using testing::ChildProcess;
using testing::PulseServer;
using testing::Seconds;
using testing::TimedLine;
using ::testing::IsEmpty;

const std::string GO_FORWARD = "/usr/share/pocketsphinx/test/data/goforward.raw";
const nlohmann::json LISTENING = {{"status", "listening"}};
// The stop grace period: how long a stopped run may take to end.
constexpr double STOP_GRACE = 2.0;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One line of the event stream: a JSON object with exactly the members of
// one of the four events.
struct Event {
  nlohmann::json object;
  bool isTranscript() const { return object.contains("text"); }
  bool isFinal() const { return isTranscript() && object["final"].get<bool>(); }
  std::string text() const { return object["text"].get<std::string>(); }
};

Event parseEvent(const TimedLine& line) {
  nlohmann::json object = nlohmann::json::parse(line.text, nullptr, false);
  EXPECT_TRUE(object.is_object()) << "not a JSON object line: " << line.text;
  if (!object.is_object()) return {nlohmann::json::object()};
  bool known = object == LISTENING ||
               (object.size() == 2 && object.contains("text") && object["text"].is_string() &&
                object.contains("final") && object["final"].is_boolean()) ||
               (object.size() == 1 && object.contains("error") && object["error"].is_string());
  EXPECT_TRUE(known) << "not an event of the stream: " << line.text;
  return {object};
}

std::vector<Event> parseEvents(const std::vector<TimedLine>& lines) {
  std::vector<Event> events;
  for (const TimedLine& line : lines) events.push_back(parseEvent(line));
  return events;
}

class DictateCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(GO_FORWARD)) << "pocketsphinx-testdata is not installed";
    configHome_ = server_->directory() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(configHome_);
  }

  // The environment of a run against `server`: this process's, the
  // server's, the test's own XDG directories, and `extra` last.
  std::vector<std::string> runEnvironment(const PulseServer& server,
                                          const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> environment = server.clientEnvironment();
    environment.push_back("XDG_CONFIG_HOME=" + configHome_.string());
    environment.push_back("XDG_STATE_HOME=" + stateHome().string());
    environment.push_back("XDG_CACHE_HOME=" + (server_->directory() / "cache").string());
    environment.push_back("KIVO_DICTATE_DEBUG=");
    for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
    return environment;
  }

  // Starts the tool; throws (failing the test) when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, ChildProcess::Options options) {
    options.inheritEnvironment = true;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(argv, options);
    if (!child) throw std::runtime_error("cannot start " + argv.front());
    return child;
  }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args = {},
                                       std::map<std::string, std::string> environment = {},
                                       std::optional<std::string> stdinFile = std::nullopt) {
    ChildProcess::Options options;
    options.environment = runEnvironment(*server_, environment);
    if (stdinFile) options.stdinFile = *stdinFile;
    args.insert(args.begin(), KIVO_DICTATE_BINARY);
    return start(args, options);
  }

  // Waits for the status line, which comes once capture runs.
  static void expectListening(ChildProcess& tool) {
    std::optional<TimedLine> first = tool.readTimedLine(Seconds(60));
    ASSERT_TRUE(first) << "no line from the tool";
    EXPECT_EQ(parseEvent(*first).object, LISTENING);
  }

  // The lines that answer some speech: the first may wait for the model to
  // load (decoding catches up on the audio captured meanwhile); then lines
  // until none has come for `quiet` seconds.
  static std::vector<TimedLine> nextBurst(ChildProcess& tool, double quiet) {
    std::vector<TimedLine> lines;
    std::optional<TimedLine> line = tool.readTimedLine(Seconds(60));
    while (line) {
      lines.push_back(*line);
      line = tool.readTimedLine(Seconds(quiet));
    }
    return lines;
  }

  // The transcript of a stopped run: its last line, which must be the final
  // transcript, with exit status 0 and nothing after it.
  static std::string expectFinalEnding(ChildProcess& tool, std::vector<Event>& events) {
    std::vector<Event> rest = parseEvents(tool.readRemainingLines(Seconds(30)));
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_TRUE(tool.outputEnded());
    EXPECT_EQ(tool.waitForCode(Seconds(10)), 0);
    if (events.empty() || !events.back().isFinal()) {
      ADD_FAILURE() << "the run did not end with a final transcript";
      return "";
    }
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].isFinal()) << "a final line before the last";
    return events.back().text();
  }

  std::filesystem::path stateHome() const { return configHome_ / "state"; }

  static PulseServer* server_;
  std::filesystem::path configHome_;
};

PulseServer* DictateCliTest::server_ = nullptr;

TEST_F(DictateCliTest, TranscribesSpeechAndEndsWhenInputCloses) {
  auto tool = launch();
  expectListening(*tool);
  tool->write("bytes on standard input are ignored\n");
  server_->play(GO_FORWARD, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*tool, 3.0));
  EXPECT_EQ(tool->waitForCode(Seconds(0)), std::nullopt) << "the tool stopped by itself";

  // Partial results first, growing to the whole utterance.
  std::vector<std::string> texts;
  for (const Event& event : events) {
    ASSERT_TRUE(event.isTranscript()) << event.object.dump();
    EXPECT_FALSE(event.isFinal());
    texts.push_back(lower(event.text()));
  }
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), "go forward ten meters");
  EXPECT_LT(texts.front().size(), texts.back().size());

  tool->closeInput();
  EXPECT_EQ(lower(expectFinalEnding(*tool, events)), "go forward ten meters");
}

TEST_F(DictateCliTest, SigtermEndsTheRunLikeTheEndOfInput) {
  auto tool = launch({"en_US.UTF-8"});
  expectListening(*tool);
  server_->play(GO_FORWARD, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*tool, 3.0));
  ASSERT_FALSE(events.empty());
  tool->signal(SIGTERM);
  tool->signal(SIGTERM);
  EXPECT_EQ(lower(expectFinalEnding(*tool, events)), "go forward ten meters");
}

// flite's voice, made now: two sentences with a pause between them come out
// as two tasks, the second one's lines carrying the first one's text.
TEST_F(DictateCliTest, DictationGoesOnAcrossAPause) {
  std::filesystem::path first = configHome_ / "first.wav";
  std::filesystem::path second = configHome_ / "second.wav";
  for (auto [file, sentence] : {std::pair{first, "Please remember to buy milk and bread."},
                                std::pair{second, "The meeting starts at nine in the morning."}}) {
    ChildProcess::Options options;
    options.stdinFile = "/dev/null";
    auto flite = start({"/usr/bin/flite", "-voice", "slt", "-t", sentence, "-o", file.string()}, options);
    ASSERT_EQ(flite->waitForCode(Seconds(60)), 0) << "flite failed";
  }
  auto tool = launch();
  expectListening(*tool);
  server_->play(first);
  std::vector<Event> events = parseEvents(nextBurst(*tool, 3.0));
  ASSERT_FALSE(events.empty());
  std::string firstText = events.back().text();
  server_->play(second);
  std::vector<Event> more = parseEvents(nextBurst(*tool, 3.0));
  ASSERT_FALSE(more.empty());
  events.insert(events.end(), more.begin(), more.end());
  tool->closeInput();
  std::string transcript = lower(expectFinalEnding(*tool, events));

  EXPECT_EQ(lower(firstText), "please remember to buy milk and bread");
  EXPECT_THAT(transcript, ::testing::StartsWith(lower(firstText) + " "));
  EXPECT_EQ(transcript, lower(firstText) + " the meeting starts at nine in the morning");
  for (const Event& event : more) EXPECT_THAT(event.text(), ::testing::StartsWith(firstText + " "));
}

TEST_F(DictateCliTest, EndOfInputFromTheStartEndsQuietly) {
  double started = testing::monotonicSeconds();
  auto tool = launch({}, {}, "/dev/null");
  std::vector<Event> events = parseEvents(tool->readRemainingLines(Seconds(30)));
  EXPECT_EQ(tool->waitForCode(Seconds(10)), 0);
  // The grant may come within the grace period; nothing was said either way.
  EXPECT_LT(testing::monotonicSeconds() - started, 10.0);
  for (const Event& event : events) {
    EXPECT_TRUE(event.object == LISTENING || event.text().empty()) << event.object.dump();
  }
}

// A source that falls silent (a suspended sink, a sound server that stopped
// answering) must not hold up the stop: the run ends within the grace period
// with the transcript of what was said before.
TEST_F(DictateCliTest, StopEndsTheRunWhileTheSourceDeliversNothing) {
  enum class Silence { suspendedSink, frozenServer };
  for (Silence silence : {Silence::suspendedSink, Silence::frozenServer}) {
    SCOPED_TRACE(silence == Silence::suspendedSink ? "suspended sink, then end of input"
                                                   : "frozen server, then SIGTERM");
    PulseServer server;
    ChildProcess::Options options;
    options.environment = runEnvironment(server);
    std::unique_ptr<ChildProcess> child = start({KIVO_DICTATE_BINARY}, options);
    ChildProcess& tool = *child;
    expectListening(tool);
    server.play(GO_FORWARD, 16000);
    std::vector<Event> events = parseEvents(nextBurst(tool, 3.0));
    ASSERT_FALSE(events.empty());

    if (silence == Silence::suspendedSink) {
      server.suspendSink(true);
    } else {
      server.freeze(true);
    }
    // Long enough for the audio thread to block in a read that will not end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double stopped = testing::monotonicSeconds();
    if (silence == Silence::suspendedSink) {
      tool.closeInput();
    } else {
      tool.signal(SIGTERM);
    }
    std::vector<Event> rest = parseEvents(tool.readRemainingLines(Seconds(STOP_GRACE + 1.0)));
    double ended = testing::monotonicSeconds();
    std::optional<int> status = tool.waitForCode(Seconds(0.5));
    server.freeze(false);
    EXPECT_EQ(status, 0);
    EXPECT_LT(ended - stopped, STOP_GRACE + 0.5);
    ASSERT_FALSE(rest.empty()) << "no final line";
    EXPECT_TRUE(rest.back().isFinal());
    EXPECT_EQ(lower(rest.back().text()), "go forward ten meters");
  }
}

// A run starts from the channel normalisation the last one ended with, kept
// under the state directory; a file it cannot use is named and ignored.
TEST_F(DictateCliTest, KeepsTheChannelNormalisationForTheNextRun) {
  const std::filesystem::path kept = stateHome() / "kivo" / "dictate.ini";
  std::filesystem::create_directories(kept.parent_path());
  std::ofstream(kept) << "not a key file\n\x01";
  auto first = launch({}, {{"KIVO_DICTATE_DEBUG", "1"}});
  expectListening(*first);
  server_->play(GO_FORWARD, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*first, 3.0));
  first->closeInput();
  EXPECT_EQ(lower(expectFinalEnding(*first, events)), "go forward ten meters");
  auto mentions = [](const ChildProcess& tool, const std::string& text) {
    for (const TimedLine& line : tool.errorLines())
      if (line.text.find(text) != std::string::npos) return line.text;
    return std::string();
  };
  EXPECT_NE(mentions(*first, "ignoring " + kept.string()), "") << "the unusable file was not named";
  std::string ended = mentions(*first, "channel means at the end:");
  ASSERT_NE(ended, "");

  // The file now holds what the first run ended with, and the next run
  // starts from it; a run without speech leaves it as it was.
  std::ifstream in(kept);
  std::string savedBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(savedBytes, ::testing::HasSubstr("cepstral-mean="));
  auto second = launch({}, {{"KIVO_DICTATE_DEBUG", "1"}});
  expectListening(*second);
  second->closeInput();
  std::vector<Event> rest = parseEvents(second->readRemainingLines(Seconds(10)));
  EXPECT_EQ(second->waitForCode(Seconds(10)), 0);
  std::string started = mentions(*second, "channel means at the start:");
  ASSERT_NE(started, "") << "the kept normalisation was not used";
  EXPECT_EQ(started.substr(started.find(':', started.find("start"))), ended.substr(ended.find(':', ended.find("end"))));
  EXPECT_EQ(mentions(*second, "ignoring"), "");
  std::ifstream again(kept);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), savedBytes);
}

// Failures: exactly one error line, status 1.
TEST_F(DictateCliTest, FailuresWriteOneErrorLine) {
  std::filesystem::create_directories(configHome_ / "kivo");
  std::ofstream(configHome_ / "kivo" / "settings.ini") << "[privacy]\ndeny-speech=true\n";
  std::filesystem::path allowing = configHome_ / "allowing";
  std::filesystem::create_directories(allowing);

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string error;
  };
  const Case cases[] = {
      {{"xx-XX"}, {}, "no recognizer for xx-XX"},
      {{"en-GB", "en-US"}, {}, "no recognizer for en-GB"},
      {{}, {}, "speech not authorized"},
      {{}, {{"XDG_CONFIG_HOME", allowing.string()}, {"PULSE_SERVER", "unix:" + (configHome_ / "nothing").string()}},
       "audio: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto tool = launch(c.args, c.environment);
    std::vector<TimedLine> lines = tool->readRemainingLines(Seconds(30));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parseEvent(lines[0]).object, nlohmann::json({{"error", c.error}}));
    EXPECT_EQ(tool->waitForCode(Seconds(10)), 1);
  }
}

}  // namespace
}  // namespace kivo
