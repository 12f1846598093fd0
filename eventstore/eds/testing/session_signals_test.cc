// A harness ended by SIGTERM (a time-out) or SIGINT (Ctrl-C) ends its
// private session's processes and removes its temporary directory, as on a
// normal exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "common/testing/child_process.h"
#include "eventstore/eds/testing/private_session.h"

namespace kivo::edstest {
namespace {

using testing::ChildProcess;

TEST(EdsPrivateSession, AHarnessEndedBySignalEndsItsSessionAndRemovesItsDirectory) {
  // Each signal ends its harness, so each round starts a new one with its own session.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    ChildProcess::Options options;
    options.inheritEnvironment = true;
    std::unique_ptr<ChildProcess> harness = ChildProcess::start({KIVO_EDS_SESSION_HOLDER}, options);
    ASSERT_TRUE(harness);
    std::string line = harness->readLine(testing::Seconds(60));
    ASSERT_FALSE(line.empty()) << "the harness did not start its session";

    // The directory is read up to the first tab, so it may contain spaces; >> then skips the tabs
    // between the ids. "/tmp/a\t100\t101\t102" gives "/tmp/a" and three ids.
    std::istringstream fields(line);
    std::string directory;
    std::getline(fields, directory, '\t');
    std::vector<pid_t> pids;
    for (pid_t pid; fields >> pid;) pids.push_back(pid);
    ASSERT_GE(pids.size(), 3u) << "the bus, the registry and the calendar service: " << line;
    ASSERT_TRUE(std::filesystem::exists(directory)) << directory;
    // Shown to be running first, so that finding them gone later proves something.
    for (pid_t pid : pids) ASSERT_TRUE(processRunning(pid)) << pid;

    harness->signal(signo);
    testing::ChildExit exit = harness->wait(testing::Seconds(30));
    EXPECT_FALSE(exit.timedOut);
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(exit.signal, signo) << "it ends by the signal, as a harness without clean-up would";
    // The harness has already ended by its signal, so its clean-up is over and these checks need
    // no polling.
    for (pid_t pid : pids) EXPECT_FALSE(processRunning(pid)) << "process " << pid << " still runs";
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
  }
}

}  // namespace
}  // namespace kivo::edstest
