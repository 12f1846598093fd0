/*
 * Checks that a sandbox leaves nothing behind, does not create the store itself, and passes on
 * only the environment it builds.
 */
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::hosttest {
namespace {

using namespace std::chrono_literals;

TEST(SandboxTest, RemovesItsDirectoryAndKeepsTheStoreUncreated) {
  std::filesystem::path dir;
  {
    Sandbox sandbox;
    dir = sandbox.dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_FALSE(std::filesystem::exists(sandbox.storeRoot()));
    // The nested file means that removal has to be recursive to succeed.
    writeFile(sandbox.dir() / "a" / "b.txt", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SandboxTest, ChildrenSeeOnlyTheSandboxEnvironment) {
  Sandbox sandbox;
  // Set in this process before the start, so a child that inherited its environment would print
  // "leaked" rather than "unset".
  setenv("KIVO_E2E_LEAK", "leaked", 1);
  std::filesystem::path errors;
  auto child =
      sandbox.start({"/bin/sh", "-c", "echo \"$KIVO_STORE|${KIVO_E2E_LEAK-unset}|$TZ\"; echo oops >&2"}, &errors);
  unsetenv("KIVO_E2E_LEAK");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readLine(5s), sandbox.storeRoot().string() + "|unset|Europe/Berlin\n");
  EXPECT_TRUE(child->wait(5s).exited);
  // Read after the exit, when the child has written all its errors.
  EXPECT_EQ(readFile(errors), "oops\n");
}

}  // namespace
}  // namespace kivo::hosttest
