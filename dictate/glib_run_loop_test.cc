/*
 * Exercises the run loop against real timers, threads, signals and pipes. Each test sets up its
 * sources, blocks in run() until a delayed quit(), then checks what the callbacks recorded. The
 * quit delay leaves slack after the last expected event, so a stray extra call would show up too.
 */
#include "dictate/glib_run_loop.h"

#include <csignal>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo {
namespace {

using ::testing::ElementsAre;

TEST(GlibRunLoopTest, TimersFireOnceInTheOrderTheyFallDue) {
  GlibRunLoop loop;
  std::vector<int> fired;
  // Scheduled out of order, so the result reflects due times, not the order of the calls.
  loop.after(0.06, [&] { fired.push_back(3); });
  loop.after(0.02, [&] { fired.push_back(1); });
  loop.after(0.04, [&] { fired.push_back(2); });
  loop.after(0.15, [&] { loop.quit(); });
  loop.run();
  EXPECT_THAT(fired, ElementsAre(1, 2, 3));
}

TEST(GlibRunLoopTest, TimerDoesNotFireOnceItsHandleHasGone) {
  GlibRunLoop loop;
  std::vector<int> fired;
  std::unique_ptr<Watch> kept = loop.timer(0.02, [&] { fired.push_back(1); });
  std::unique_ptr<Watch> dropped = loop.timer(0.04, [&] { fired.push_back(2); });
  std::unique_ptr<Watch> droppedWhileRunning = loop.timer(0.1, [&] { fired.push_back(3); });
  dropped.reset();
  // Covers dropping a handle from inside the loop, 40 ms before its timer is due.
  loop.after(0.06, [&] { droppedWhileRunning.reset(); });
  loop.after(0.15, [&] { loop.quit(); });
  loop.run();
  kept.reset();  // after it fired: harmless
  EXPECT_THAT(fired, ElementsAre(1));
}

TEST(GlibRunLoopTest, PostedWorkRunsLaterOnTheLoopThread) {
  GlibRunLoop loop;
  std::thread::id loopThread = std::this_thread::get_id();
  std::vector<std::string> order;
  std::thread::id ranOn;
  loop.post([&] {
    loop.post([&] { order.push_back("posted from the loop"); });
    order.push_back("first");  // the inner work must not have run yet
  });
  std::thread other([&] {
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      order.push_back("posted from another thread");
    });
  });
  // Joining before run() fixes the queue order: both outer items are waiting when the loop first
  // wakes, and the inner one joins behind them.
  other.join();
  loop.after(0.1, [&] { loop.quit(); });
  loop.run();
  EXPECT_THAT(order, ElementsAre("first", "posted from another thread", "posted from the loop"));
  EXPECT_TRUE(ranOn == loopThread) << "posted work ran off the loop thread";
}

TEST(GlibRunLoopTest, SignalWatchTakesOverTheDefaultAction) {
  GlibRunLoop loop;
  int arrivals = 0;
  std::unique_ptr<Watch> watch = loop.watchSignal(SIGTERM, [&] { ++arrivals; });
  loop.post([] { ::kill(::getpid(), SIGTERM); });
  // A second signal, well apart because pending ones of the same kind merge, shows that the watch
  // stays active after its first call.
  loop.after(0.2, [] { ::kill(::getpid(), SIGTERM); });
  loop.after(0.5, [&] { loop.quit(); });
  loop.run();  // the process would have ended here by the default action
  EXPECT_EQ(arrivals, 2);
}

TEST(GlibRunLoopTest, ReadableWatchReportsDataAndEndOfInputUntilRemoved) {
  GlibRunLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> reads;
  std::unique_ptr<Watch> watch;
  // Assigned after its declaration because the handler captures the handle in order to reset it.
  watch = loop.watchReadable(fds[0], [&] {
    char buffer[64];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    reads.push_back(n > 0 ? std::string(buffer, n) : "<end>");
    if (n == 0) watch.reset();  // end of input stays readable; stop watching
  });
  loop.post([&] { ASSERT_EQ(::write(fds[1], "abc", 3), 3); });
  // Closing the write end makes the next read return 0. Were the watch not removed then, "<end>"
  // would repeat until the loop quits.
  loop.after(0.05, [&] { ::close(fds[1]); });
  loop.after(0.2, [&] { loop.quit(); });
  loop.run();
  EXPECT_THAT(reads, ElementsAre("abc", "<end>"));
  ::close(fds[0]);
}

}  // namespace
}  // namespace kivo
