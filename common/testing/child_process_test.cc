/*
 * Runs short /bin/sh scripts through ChildProcess and checks what comes back: lines, error text,
 * exit codes, time-outs and environment. Timeouts of several seconds are upper limits that a
 * passing run does not use up; those of 200 ms or less are meant to pass. Each test has its own
 * temporary directory.
 */
#include "common/testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/testing/temp_dir.h"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

// Children are locals of the test bodies, so they are ended before dir_ removes the directory
// their error file is in.
class ChildProcessTest : public ::testing::Test {
 protected:
  // /bin/sh running `script` in a bare environment, its standard error
  // into a file.
  std::unique_ptr<ChildProcess> shell(const std::string& script,
                                      std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    return ChildProcess::start({"/bin/sh", "-c", script}, env, stderrFile());
  }
  std::unique_ptr<ChildProcess> shellWith(const std::string& script, const ChildProcess::Options& options) {
    return ChildProcess::start({"/bin/sh", "-c", script}, options);
  }
  std::filesystem::path stderrFile() const { return dir_.path() / "stderr.txt"; }
  std::string readErrors() const {
    std::ifstream in(stderrFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_{"kivo-child"};
};

TEST_F(ChildProcessTest, ExchangesLinesAndReportsTheExitStatus) {
  // echo ends its line with a line feed and printf does not, so the script covers both ways
  // readLine() can end.
  auto child = shell("read a; echo \"got $a\"; read b; printf 'got %s' \"$b\"; exit 3");
  ASSERT_TRUE(child);
  // Both lines in one write: the second stays in the pipe for the second read.
  ASSERT_TRUE(child->write("first\nsecond\n"));
  EXPECT_EQ(child->readLine(5s), "got first\n");
  EXPECT_EQ(child->readLine(5s), "got second");  // no line feed: output ended
  EXPECT_TRUE(child->outputEnded());
  ChildExit exit = child->wait(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 3);
  EXPECT_EQ(exit.code(), 3);
  EXPECT_FALSE(exit.timedOut);
}

TEST_F(ChildProcessTest, AHangingChildFailsAtTheDeadlineInsteadOfBlocking) {
  auto child = shell("sleep 30");
  ASSERT_TRUE(child);
  auto begin = Clock::now();
  EXPECT_EQ(child->readLine(200ms), "");
  EXPECT_EQ(child->readTimedLine(200ms), std::nullopt);
  // Waiting without killing leaves it running; wait() kills at its deadline.
  EXPECT_EQ(child->waitForCode(100ms), std::nullopt);
  ChildExit exit = child->wait(200ms);
  EXPECT_TRUE(exit.timedOut);
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGKILL);
  // The four waits add up to 700 ms; reaching 5 s would mean that one of them waited for the sleep
  // instead.
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST_F(ChildProcessTest, WritingToAChildThatStoppedReadingFailsWithoutKillingTheHost) {
  auto child = shell("exec 0<&-; exit 0");
  ASSERT_TRUE(child);
  // Waiting first makes sure that the pipe has no reader left. Before that, a write could still
  // succeed by filling the pipe.
  ASSERT_TRUE(child->wait(5s).exited);
  EXPECT_FALSE(child->write(std::string(1 << 20, 'x')));
}

TEST_F(ChildProcessTest, TheChildSeesExactlyTheGivenEnvironmentOrOneAddedToTheHosts) {
  setenv("KIVO_CHILD_LEAK", "leaked", 1);
  // ${NAME-unset} prints "unset" only when the variable does not exist, which tells a missing
  // variable from an empty one.
  auto exact = shell("echo \"$MINE|${KIVO_CHILD_LEAK-unset}\"", {"MINE=mine"});
  ChildProcess::Options options;
  options.environment = {"MINE=mine", "HOME=/nowhere"};
  options.inheritEnvironment = true;
  auto inherited = shellWith("echo \"$MINE|${KIVO_CHILD_LEAK-unset}|$HOME\"", options);
  // Both children got their environment when they were started, so removing the variable here does
  // not change what they print.
  unsetenv("KIVO_CHILD_LEAK");
  ASSERT_TRUE(exact && inherited);
  EXPECT_EQ(exact->readLine(5s), "mine|unset\n");
  EXPECT_EQ(inherited->readLine(5s), "mine|leaked|/nowhere\n");
}

TEST_F(ChildProcessTest, StandardErrorGoesToAFileToLinesOrIntoTheOutput) {
  // The missing last line feed shows the difference: the file and the merged output keep "tail" as
  // it is, while errorLines() marks it.
  const std::string script = "echo out; echo err >&2; printf tail >&2";
  auto toFile = shell(script);
  ChildProcess::Options piped;
  auto toLines = shellWith(script, piped);
  ChildProcess::Options merged;
  merged.stderrToStdout = true;
  auto toOutput = shellWith(script, merged);
  ASSERT_TRUE(toFile && toLines && toOutput);

  EXPECT_EQ(toFile->readToEnd(5s), "out\n");
  EXPECT_EQ(toFile->wait(5s).code(), 0);
  EXPECT_EQ(readErrors(), "err\ntail");

  std::vector<TimedLine> lines = toLines->readRemainingLines(5s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "out");
  EXPECT_GT(lines[0].time, 0);
  EXPECT_EQ(toLines->waitForCode(5s), 0);
  ASSERT_EQ(toLines->errorLines().size(), 2u);
  EXPECT_EQ(toLines->errorLines()[0].text, "err");
  EXPECT_EQ(toLines->errorLines()[1].text, "tail<no line feed>");

  EXPECT_EQ(toOutput->readToEnd(5s), "out\nerr\ntail");
}

TEST_F(ChildProcessTest, InputFromAFileAndAnUnterminatedLastLineIsMarked) {
  ChildProcess::Options options;
  options.stdinFile = "/dev/null";
  auto child = shellWith("cat; printf 'no end'", options);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->write("x")) << "input comes from the file, not a pipe";
  std::optional<TimedLine> line = child->readTimedLine(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "no end<no line feed>");
  EXPECT_EQ(child->readTimedLine(1s), std::nullopt);
  EXPECT_EQ(child->waitForCode(5s), 0);
}

TEST_F(ChildProcessTest, ASignalEndsTheChildAndShowsInItsCode) {
  auto child = shell("echo ready; sleep 30");
  ASSERT_TRUE(child);
  // Reading "ready" first proves that the script is running before the signal is sent.
  EXPECT_EQ(child->readLine(5s), "ready\n");
  child->signal(SIGTERM);
  rusage usage{};
  EXPECT_EQ(child->waitForCode(5s, &usage), 128 + SIGTERM);
  // The child is already reaped, so this returns the stored result and kills nothing, even with no
  // time given.
  EXPECT_EQ(child->wait(0s).signal, SIGTERM);
}

TEST_F(ChildProcessTest, AChattyChildIsDrainedWhileWaitedFor) {
  // More than a pipe holds: without draining, the child never ends.
  auto child = shell("head -c 1000000 /dev/zero; echo done >&2");
  ChildProcess::Options piped;
  auto chattyErrors = shellWith("head -c 1000000 /dev/zero >&2", piped);
  ASSERT_TRUE(child && chattyErrors);
  // Waiting moves the output into buffer_, and readToEnd() then still gives all 1,000,000 bytes.
  EXPECT_EQ(child->waitForCode(10s), 0);
  EXPECT_EQ(child->readToEnd(5s).size(), 1000000u);
  EXPECT_EQ(chattyErrors->waitForCode(10s), 0);
}

TEST_F(ChildProcessTest, AProgramThatDoesNotExistGivesNoChild) {
  // The failed start is reported to the host itself, not as a child that exits with an error code.
  EXPECT_EQ(ChildProcess::start({"/nonexistent/program"}, {}, stderrFile()), nullptr);
}

}  // namespace
}  // namespace kivo::testing
