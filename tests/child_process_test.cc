/*
 * Runs small /bin/sh scripts through Sandbox and ChildProcess to check line reading, deadlines,
 * broken pipes and the child's environment, and that a sandbox cleans up after itself. The time
 * limits of 5 s are upper bounds that a working run stays well below.
 */
#include "tests/child_process.h"

#include <gtest/gtest.h>

#include "tests/sandbox.h"

namespace kivo::hosttest {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> shell(Sandbox& sandbox, const std::string& script) {
  return sandbox.start({"/bin/sh", "-c", script});
}

TEST(ChildProcessTest, ExchangesLinesAndReportsTheExitStatus) {
  Sandbox sandbox;
  auto child = shell(sandbox, "read a; echo \"got $a\"; read b; printf 'got %s' \"$b\"; exit 3");
  ASSERT_TRUE(child);
  // Both lines in one write: the second stays in the pipe for the second read.
  ASSERT_TRUE(child->write("first\nsecond\n"));
  EXPECT_EQ(child->readLine(5s), "got first\n");
  EXPECT_EQ(child->readLine(5s), "got second");  // no line feed: output ended
  EXPECT_TRUE(child->outputEnded());
  ChildExit exit = child->wait(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 3);
  EXPECT_FALSE(exit.timedOut);
}

TEST(ChildProcessTest, AHangingChildFailsAtTheDeadlineInsteadOfBlocking) {
  Sandbox sandbox;
  auto child = shell(sandbox, "sleep 30");
  ASSERT_TRUE(child);
  auto begin = Clock::now();
  EXPECT_EQ(child->readLine(200ms), "");
  ChildExit exit = child->wait(200ms);
  EXPECT_TRUE(exit.timedOut);
  EXPECT_FALSE(exit.exited);
  // The two limits add up to about 400 ms, so 5 s leaves room for a slow machine yet is far below
  // the 30 s sleep.
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST(ChildProcessTest, WritingToAChildThatStoppedReadingFailsWithoutKillingTheHost) {
  Sandbox sandbox;
  auto child = shell(sandbox, "exec 0<&-; exit 0");
  ASSERT_TRUE(child);
  // Waiting for the exit first makes sure the reading end is closed, so the write cannot succeed
  // by filling the pipe.
  ASSERT_TRUE(child->wait(5s).exited);
  EXPECT_FALSE(child->write(std::string(1 << 20, 'x')));
}

TEST(ChildProcessTest, TheChildSeesOnlyTheSandboxEnvironment) {
  Sandbox sandbox;
  setenv("KIVO_E2E_LEAK", "leaked", 1);
  // ${NAME-unset} prints "unset" only when the variable does not exist, so even an empty leaked
  // value would show.
  auto child = shell(sandbox, "echo \"$KIVO_STORE|${KIVO_E2E_LEAK-unset}|$TZ\" >&1; echo oops >&2");
  unsetenv("KIVO_E2E_LEAK");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readLine(5s), sandbox.storeRoot().string() + "|unset|Europe/Berlin\n");
  EXPECT_TRUE(child->wait(5s).exited);
}

TEST(SandboxTest, RemovesItsDirectoryAndKeepsTheStoreUncreated) {
  std::filesystem::path dir;
  {
    Sandbox sandbox;
    dir = sandbox.dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_FALSE(std::filesystem::exists(sandbox.storeRoot()));
    // Leaves a nested file behind, so the removal has to cope with a directory that is not empty.
    writeFile(sandbox.dir() / "a" / "b.txt", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace kivo::hosttest
