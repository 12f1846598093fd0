// The real kivo-dictate binary on real audio: a sound server of the test's
// own serves as the desktop's, speech is played into its null sink, and the
// tool records the sink's monitor as the default source. The server is a
// PulseAudio daemon, and for the tests of what depends on the server also
// PipeWire with pipewire-pulse, as Debian 12's desktop runs it.

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"
#include "dictate/testing/pipewire_server.h"
#include "dictate/testing/pulse_server.h"
#include "common/testing/unanswering_listener.h"

namespace kivo {
namespace {

using testing::ChildProcess;
using testing::PipeWireServer;
using testing::PulseServer;
using testing::SoundServer;
using testing::Seconds;
using testing::TimedLine;
using testing::UnansweringListener;
using ::testing::IsEmpty;

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
// What the tool writes for it: a sentence.
const std::string kGoForwardText = "Go forward ten meters.";
const nlohmann::json kListening = {{"status", "listening"}};
// The stop grace period: how long a stopped run may take to end.
constexpr double kStopGrace = 2.0;
// How long the tool waits for a sound server to answer.
constexpr double kAudioStartTimeout = 5.0;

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
  bool known = object == kListening ||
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

enum class ServerKind { pulseAudio, pipeWire };

std::string serverName(const ::testing::TestParamInfo<ServerKind>& info) {
  return info.param == ServerKind::pipeWire ? "PipeWire" : "PulseAudio";
}

std::unique_ptr<SoundServer> startServer(ServerKind kind) {
  if (kind == ServerKind::pipeWire) return std::make_unique<PipeWireServer>();
  return std::make_unique<PulseServer>();
}

// Runs the tool against a PulseAudio daemon, or the server serverKind()
// names; each kind is started once for all the tests of a suite.
class DictateCliTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { servers_.clear(); }

  virtual ServerKind serverKind() const { return ServerKind::pulseAudio; }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kGoForward)) << "pocketsphinx-testdata is not installed";
    std::unique_ptr<SoundServer>& server = servers_[serverKind()];
    if (!server) server = startServer(serverKind());
    server_ = server.get();
    configHome_ = server_->directory() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(configHome_);
  }

  // The environment of a run against `server`: this process's, the
  // server's, the test's own XDG directories, and `extra` last.
  std::vector<std::string> runEnvironment(const SoundServer& server,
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
    EXPECT_EQ(parseEvent(*first).object, kListening);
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
    std::optional<int> code = tool.waitForCode(Seconds(10));
    // On failure, what the tool said (a sanitizer's report among it).
    std::string said;
    for (const TimedLine& line : tool.errorLines()) said += line.text + "\n";
    EXPECT_EQ(code, 0) << "standard error:\n" << said;
    if (events.empty() || !events.back().isFinal()) {
      ADD_FAILURE() << "the run did not end with a final transcript";
      return "";
    }
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].isFinal()) << "a final line before the last";
    return events.back().text();
  }

  std::filesystem::path stateHome() const { return configHome_ / "state"; }

  inline static std::map<ServerKind, std::unique_ptr<SoundServer>> servers_;
  SoundServer* server_ = nullptr;
  std::filesystem::path configHome_;
};

// The tests of what depends on the sound server, on each kind of server.
class DictateOnEachServerTest : public DictateCliTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  ServerKind serverKind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Servers, DictateOnEachServerTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire), serverName);

TEST_P(DictateOnEachServerTest, TranscribesSpeechAndEndsWhenInputCloses) {
  auto tool = launch();
  expectListening(*tool);
  tool->write("bytes on standard input are ignored\n");
  server_->play(kGoForward, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*tool, 3.0));
  EXPECT_EQ(tool->waitForCode(Seconds(0)), std::nullopt) << "the tool stopped by itself";

  // Partial results first, capitalised, growing to the whole utterance,
  // which alone carries the closing mark. The words of a partial result are
  // the recogniser's guess so far, which depends on how the audio was cut
  // into pieces (under load a first guess of "The" was seen), so only their
  // form is checked.
  std::vector<std::string> texts;
  for (const Event& event : events) {
    ASSERT_TRUE(event.isTranscript()) << event.object.dump();
    EXPECT_FALSE(event.isFinal());
    texts.push_back(event.text());
  }
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), kGoForwardText);
  EXPECT_LT(texts.front().size(), texts.back().size());
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    EXPECT_THAT(texts[i], ::testing::MatchesRegex("[A-Z][A-Za-z']*( [A-Za-z']+)*")) << "a partial line";
  }

  tool->closeInput();
  EXPECT_EQ(expectFinalEnding(*tool, events), kGoForwardText);
}

TEST_P(DictateOnEachServerTest, SigtermEndsTheRunLikeTheEndOfInput) {
  auto tool = launch({"en_US.UTF-8"});
  expectListening(*tool);
  server_->play(kGoForward, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*tool, 3.0));
  ASSERT_FALSE(events.empty());
  tool->signal(SIGTERM);
  tool->signal(SIGTERM);
  EXPECT_EQ(expectFinalEnding(*tool, events), kGoForwardText);
}

// flite's voice, made now: sentences with pauses between them come out as
// one task each, every task's lines carrying the text of those before, and
// the transcript reads as sentences: a capital each, a full stop or a
// question mark once the sentence is finished, and no mark before.
TEST_F(DictateCliTest, DictationGoesOnAcrossPausesAndReadsAsSentences) {
  const std::pair<std::string, std::string> spoken[] = {
      {"Remember to buy milk and bread.", "Remember to buy milk and bread."},
      {"The meeting starts at nine in the morning.", "The meeting starts at nine in the morning."},
      {"Where is the meeting tomorrow?", "Where is the meeting tomorrow?"},
  };
  std::vector<std::filesystem::path> files;
  for (const auto& [sentence, written] : spoken) {
    files.push_back(configHome_ / ("sentence" + std::to_string(files.size()) + ".wav"));
    ChildProcess::Options options;
    options.stdinFile = "/dev/null";
    auto flite = start({"/usr/bin/flite", "-voice", "slt", "-t", sentence, "-o", files.back().string()}, options);
    ASSERT_EQ(flite->waitForCode(Seconds(60)), 0) << "flite failed";
  }
  auto tool = launch();
  expectListening(*tool);
  std::vector<Event> events;
  std::string before;  // the transcript of the sentences already finished
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(spoken[i].first);
    server_->play(files[i]);
    std::vector<Event> burst = parseEvents(nextBurst(*tool, 3.0));
    ASSERT_FALSE(burst.empty());
    std::string prefix = before.empty() ? "" : before + " ";
    for (size_t j = 0; j < burst.size(); ++j) {
      ASSERT_TRUE(burst[j].isTranscript()) << burst[j].object.dump();
      const std::string text = burst[j].text();
      if (text == before) continue;  // a task that heard no words
      ASSERT_THAT(text, ::testing::StartsWith(prefix));
      // The sentence under way: a capital first, a mark only once finished.
      EXPECT_THAT(text.substr(prefix.size()),
                  ::testing::MatchesRegex(j + 1 < burst.size() ? "[A-Z][A-Za-z' ]*" : "[A-Z][A-Za-z' ]*[.?]"));
    }
    EXPECT_EQ(burst.back().text(), prefix + spoken[i].second);
    before = burst.back().text();
    events.insert(events.end(), burst.begin(), burst.end());
  }
  tool->closeInput();
  EXPECT_EQ(
      expectFinalEnding(*tool, events),
      "Remember to buy milk and bread. The meeting starts at nine in the morning. Where is the meeting tomorrow?");
}

TEST_F(DictateCliTest, EndOfInputFromTheStartEndsQuietly) {
  double started = testing::monotonicSeconds();
  auto tool = launch({}, {}, "/dev/null");
  std::vector<Event> events = parseEvents(tool->readRemainingLines(Seconds(30)));
  EXPECT_EQ(tool->waitForCode(Seconds(10)), 0);
  // The grant may come within the grace period; nothing was said either way.
  EXPECT_LT(testing::monotonicSeconds() - started, 10.0);
  for (const Event& event : events) {
    EXPECT_TRUE(event.object == kListening || event.text().empty()) << event.object.dump();
  }
}

// A source that falls silent (a stalled source: PulseAudio's sink suspended,
// PipeWire's graph stopped; or a sound server that stopped answering) must
// not hold up the stop: the run ends within the grace period with the
// transcript of what was said before.
TEST_P(DictateOnEachServerTest, StopEndsTheRunWhileTheSourceDeliversNothing) {
  enum class Silence { stalledSource, frozenServer };
  for (Silence silence : {Silence::stalledSource, Silence::frozenServer}) {
    SCOPED_TRACE(silence == Silence::stalledSource ? "stalled source, then end of input"
                                                   : "frozen server, then SIGTERM");
    std::unique_ptr<SoundServer> ownServer = startServer(serverKind());
    SoundServer& server = *ownServer;
    ChildProcess::Options options;
    options.environment = runEnvironment(server);
    std::unique_ptr<ChildProcess> child = start({KIVO_DICTATE_BINARY}, options);
    ChildProcess& tool = *child;
    expectListening(tool);
    server.play(kGoForward, 16000);
    std::vector<Event> events = parseEvents(nextBurst(tool, 3.0));
    ASSERT_FALSE(events.empty());

    if (silence == Silence::stalledSource) {
      server.stallSource(true);
    } else {
      server.freeze(true);
    }
    // Long enough for the audio thread to block in a read that will not end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double stopped = testing::monotonicSeconds();
    if (silence == Silence::stalledSource) {
      tool.closeInput();
    } else {
      tool.signal(SIGTERM);
    }
    std::vector<Event> rest = parseEvents(tool.readRemainingLines(Seconds(kStopGrace + 1.0)));
    double ended = testing::monotonicSeconds();
    std::optional<int> status = tool.waitForCode(Seconds(0.5));
    if (silence == Silence::stalledSource) {
      server.stallSource(false);
    } else {
      server.freeze(false);
    }
    EXPECT_EQ(status, 0);
    EXPECT_LT(ended - stopped, kStopGrace + 0.5);
    ASSERT_FALSE(rest.empty()) << "no final line";
    EXPECT_TRUE(rest.back().isFinal());
    EXPECT_EQ(rest.back().text(), kGoForwardText);
  }
}

// A sound server that takes the connection and never answers: the tool
// gives up after its bound with an audio error, and a stop while it waits
// ends the run within the grace period, without a line.
TEST_F(DictateCliTest, ServerThatNeverAnswersAtStartUp) {
  enum class Ending { timeout, endOfInput, sigterm };
  for (Ending ending : {Ending::timeout, Ending::endOfInput, Ending::sigterm}) {
    SCOPED_TRACE(ending == Ending::timeout ? "no stop" : ending == Ending::endOfInput ? "end of input" : "SIGTERM");
    UnansweringListener server(UnansweringListener::Kind::kUnixSocket);
    auto tool = launch({}, {{"PULSE_SERVER", server.unixAddress()}});
    ASSERT_TRUE(server.waitForConnection(30)) << "the tool did not connect";
    double connected = testing::monotonicSeconds();
    // Well into the wait for an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double stopped = testing::monotonicSeconds();
    if (ending == Ending::endOfInput) tool->closeInput();
    if (ending == Ending::sigterm) tool->signal(SIGTERM);
    std::vector<TimedLine> lines = tool->readRemainingLines(Seconds(kAudioStartTimeout + 5.0));
    double ended = testing::monotonicSeconds();
    std::optional<int> status = tool->waitForCode(Seconds(1));
    if (ending == Ending::timeout) {
      EXPECT_EQ(lines.size(), 1u);
      if (!lines.empty()) {
        EXPECT_EQ(parseEvent(lines[0]).object,
                  nlohmann::json({{"error", "audio: the sound server did not answer within 5 seconds"}}));
      }
      EXPECT_EQ(status, 1);
      // The bound starts just before the connection is made.
      EXPECT_GE(ended - connected, kAudioStartTimeout - 0.2);
      EXPECT_LT(ended - connected, kAudioStartTimeout + 1.0);
    } else {
      EXPECT_TRUE(lines.empty()) << "a line: " << (lines.empty() ? "" : lines.front().text);
      EXPECT_EQ(status, 0);
      EXPECT_LT(ended - stopped, kStopGrace + 0.5);
    }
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
  server_->play(kGoForward, 16000);
  std::vector<Event> events = parseEvents(nextBurst(*first, 3.0));
  first->closeInput();
  EXPECT_EQ(expectFinalEnding(*first, events), kGoForwardText);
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
