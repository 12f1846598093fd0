#include "dictate/pulse_audio_engine.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/child_process.h"
#include "dictate/testing/pulse_server.h"
#include "common/testing/unanswering_listener.h"

namespace kivo {
namespace {

using testing::monotonicSeconds;

// What the tap has received, from the audio thread.
struct TapRecord {
  std::mutex mutex;
  size_t blocks = 0;
  size_t samples = 0;
  std::vector<double> times;  // when each block came
  std::vector<std::string> failures;
  std::thread::id thread;

  TapBlock block() {
    return [this](const AudioBuffer& buffer) {
      std::lock_guard lock(mutex);
      thread = std::this_thread::get_id();
      if (buffer.failure) {
        failures.push_back(buffer.failure);
      } else {
        ++blocks;
        samples += buffer.samples.size();
        times.push_back(monotonicSeconds());
      }
    };
  }
  size_t blockCount() {
    std::lock_guard lock(mutex);
    return blocks;
  }
  size_t failureCount() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
};

void waitFor(const std::function<bool()>& done, double seconds) {
  double deadline = monotonicSeconds() + seconds;
  while (!done() && monotonicSeconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What start() answers: "" once capture runs, the failure, or "no answer"
// when none comes within `seconds`.
std::string startCapture(PulseAudioEngine& engine, double seconds = 30) {
  auto answer = std::make_shared<std::promise<std::string>>();
  engine.start([answer](Status started) { answer->set_value(started.message()); });
  std::future<std::string> answered = answer->get_future();
  if (answered.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return "no answer";
  return answered.get();
}

TEST(PulseAudioEngineTest, CapturesBlocksOnItsOwnThreadAtTheRealRate) {
  testing::PulseServer server;
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  PulseAudioEngine engine("kivo-dictate-test");
  TapRecord record;
  engine.installTap(record.block());
  ASSERT_EQ(startCapture(engine), "");
  waitFor([&] { return record.blockCount() >= 12; }, 10);
  engine.removeTap();
  size_t blocks = record.blockCount();
  ASSERT_GE(blocks, 12u);
  // Blocks come as they are recorded, not in bursts: ten blocks of 1024
  // frames at 16 kHz take 0.64 s. (The first may wait for the null sink.)
  EXPECT_GT(record.times[11] - record.times[1], 0.5);
  EXPECT_EQ(record.samples, blocks * PulseAudioEngine::kBlockFrames);
  EXPECT_TRUE(record.thread != std::this_thread::get_id()) << "the tap ran on the calling thread";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(record.blockCount(), blocks) << "the tap ran after its removal";

  EXPECT_EQ(startCapture(engine), "capture is already started");

  // Stopped capture can start again.
  engine.stop();
  engine.installTap(record.block());
  ASSERT_EQ(startCapture(engine), "");
  waitFor([&] { return record.blockCount() > blocks; }, 10);
  EXPECT_GT(record.blockCount(), blocks);
  engine.stop();
  ::unsetenv("PULSE_SERVER");
}

TEST(PulseAudioEngineTest, NoServerMeansCaptureDoesNotStart) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kivo-test/native", 1);
  PulseAudioEngine engine("kivo-dictate-test");
  TapRecord record;
  engine.installTap(record.block());
  EXPECT_EQ(startCapture(engine), "Connection refused");
  engine.stop();  // harmless
  EXPECT_EQ(record.blockCount(), 0u);
  ::unsetenv("PULSE_SERVER");
}

// A server that takes the connection and never answers: start() returns at
// once and the answer waits; stop() gives the start up at once, and its
// answer never comes, even once the connection ends. Without a stop, the
// end of the connection is the answer.
TEST(PulseAudioEngineTest, StartDoesNotWaitForAServerThatDoesNotAnswer) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stopped while connecting" : "connection ended");
    auto server = std::make_unique<testing::UnansweringListener>(testing::UnansweringListener::Kind::kUnixSocket);
    ::setenv("PULSE_SERVER", server->unixAddress().c_str(), 1);
    auto engine = std::make_unique<PulseAudioEngine>("kivo-dictate-test");
    TapRecord record;
    engine->installTap(record.block());
    auto answers = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answers->get_future();
    double started = monotonicSeconds();
    engine->start([answers](Status started) { answers->set_value(started.message()); });
    EXPECT_LT(monotonicSeconds() - started, 0.2) << "start waited for the server";
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    if (stopFirst) {
      double stopping = monotonicSeconds();
      engine->removeTap();
      engine->stop();
      engine.reset();
      EXPECT_LT(monotonicSeconds() - stopping, 0.2) << "stop waited for the server";
    }
    server.reset();
    if (stopFirst) {
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << answer.get();
    } else {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_NE(answer.get(), "");
    }
    EXPECT_EQ(record.blockCount(), 0u);
    ::unsetenv("PULSE_SERVER");
  }
}

// The server going away while capture runs turns into failure blocks, one
// per block period, so whoever listens learns that no audio will come.
TEST(PulseAudioEngineTest, ServerGoneWhileCapturingGivesFailureBlocks) {
  auto server = std::make_unique<testing::PulseServer>();
  ::setenv("PULSE_SERVER", server->address().c_str(), 1);
  PulseAudioEngine engine("kivo-dictate-test");
  TapRecord record;
  engine.installTap(record.block());
  ASSERT_EQ(startCapture(engine), "");
  waitFor([&] { return record.blockCount() >= 2; }, 10);
  server.reset();
  waitFor([&] { return record.failureCount() >= 3; }, 10);
  engine.stop();
  std::lock_guard lock(record.mutex);
  ASSERT_GE(record.failures.size(), 3u);
  EXPECT_EQ(record.failures[0].rfind("audio: ", 0), 0u) << record.failures[0];
  ::unsetenv("PULSE_SERVER");
}

// A source that delivers nothing keeps the audio thread in a blocking read;
// removing the tap and stopping must still return at once, and the tap must
// not run afterwards when the audio comes back.
TEST(PulseAudioEngineTest, StopReturnsAtOnceWhileTheSourceDeliversNothing) {
  enum class Silence { suspendedSink, frozenServer };
  for (Silence silence : {Silence::suspendedSink, Silence::frozenServer}) {
    SCOPED_TRACE(silence == Silence::suspendedSink ? "suspended sink" : "frozen server");
    testing::PulseServer server;
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    auto engine = std::make_unique<PulseAudioEngine>("kivo-dictate-test");
    TapRecord record;
    engine->installTap(record.block());
    ASSERT_EQ(startCapture(*engine), "");
    waitFor([&] { return record.blockCount() >= 4; }, 10);
    ASSERT_GE(record.blockCount(), 4u);
    if (silence == Silence::suspendedSink) {
      server.suspendSink(true);
    } else {
      server.freeze(true);
    }
    // Let the audio thread run dry and block in its read.
    size_t before = 0;
    do {
      before = record.blockCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (record.blockCount() != before);

    double started = monotonicSeconds();
    auto stopping = std::async(std::launch::async, [&] {
      engine->removeTap();
      engine->stop();
      engine.reset();
    });
    bool returned = stopping.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop waited for a source that delivers nothing";
    EXPECT_LT(monotonicSeconds() - started, 0.5);
    // Let the read end, whatever happened, so the thread can finish.
    if (silence == Silence::suspendedSink) {
      server.suspendSink(false);
    } else {
      server.freeze(false);
    }
    stopping.wait();
    size_t stoppedAt = record.blockCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.blockCount(), stoppedAt) << "the tap ran after stop";
    EXPECT_EQ(record.failureCount(), 0u);
    ::unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace kivo
