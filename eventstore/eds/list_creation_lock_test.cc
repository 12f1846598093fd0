/*
 * Exercises the lock against real directories and files under a temporary directory: the modes it
 * sets, the symbolic links it refuses, exclusion with a time limit, and the choice of directory
 * from the environment. Both sides of the exclusion test run in one process, which works because
 * each acquire opens the file anew and flock ties the lock to that opening.
 */
#include "eventstore/eds/list_creation_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// lstat reports a symbolic link itself, not its target, so a link in place of the expected object
// would not pass for it.
mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ListCreationLockTest, MakesAPrivateDirectoryAndFileAndTightensLooserOnes) {
  testing::TempDir dir("kivo-lock");
  const fs::path fresh = dir.path() / "missing-parent" / "kivo";
  {
    // Neither the directory nor its parent exists yet. The lock is gone by the end of the block,
    // so the checks after it also show that directory and file outlast it.
    auto lock = ListCreationLock::acquire(fresh, milliseconds(1000));
    ASSERT_TRUE(lock.isOk()) << lock.status().message();
  }
  EXPECT_EQ(permissionsOf(fresh), 0700u);
  EXPECT_EQ(permissionsOf(fresh / ListCreationLock::kFileName), 0600u);

  // The user's own directory and file left readable by others.
  const fs::path loose = dir.path() / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  // One byte that would be lost if acquire truncated or replaced the file.
  std::ofstream(loose / ListCreationLock::kFileName).put('x');
  // The mode a new file gets depends on the umask, so it is set outright to be looser than 0600.
  ASSERT_EQ(::chmod((loose / ListCreationLock::kFileName).c_str(), 0644), 0);
  auto lock = ListCreationLock::acquire(loose, milliseconds(1000));
  ASSERT_TRUE(lock.isOk()) << lock.status().message();
  EXPECT_EQ(permissionsOf(loose), 0700u);
  EXPECT_EQ(permissionsOf(loose / ListCreationLock::kFileName), 0600u);
  EXPECT_EQ(contentOf(loose / ListCreationLock::kFileName), "x") << "the lock file's content is never written";
}

TEST(ListCreationLockTest, RefusesSymbolicLinksPlantedForTheDirectoryOrTheFile) {
  testing::TempDir dir("kivo-lock");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  // Kept for the last check: following the link would have tightened this directory to 0700.
  const mode_t elsewhereMode = permissionsOf(elsewhere);
  const fs::path victim = elsewhere / "victim";
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);

  // The directory itself a link to another directory.
  const fs::path linkedDirectory = dir.path() / "linked";
  fs::create_directory_symlink(elsewhere, linkedDirectory);
  auto throughDirectory = ListCreationLock::acquire(linkedDirectory, milliseconds(200));
  EXPECT_FALSE(throughDirectory.isOk());
  // The failure must come before the lock file is created, or it would appear in the link's
  // target.
  EXPECT_FALSE(fs::exists(elsewhere / ListCreationLock::kFileName));

  // The file a link to another user file.
  const fs::path real = dir.path() / "real";
  // This directory is acceptable by itself, so the refusal has to come from the file; the message
  // is checked for the file's name to confirm it.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::create_symlink(victim, real / ListCreationLock::kFileName);
  auto throughFile = ListCreationLock::acquire(real, milliseconds(200));
  ASSERT_FALSE(throughFile.isOk());
  EXPECT_NE(throughFile.status().message().find(ListCreationLock::kFileName), std::string::npos)
      << throughFile.status().message();
  EXPECT_EQ(contentOf(victim), "keep me");
  // A followed link would show here as 0600, since acquire tightens the file it opens.
  EXPECT_EQ(permissionsOf(victim), 0644u);
  EXPECT_EQ(permissionsOf(elsewhere), elsewhereMode) << "the linked directory keeps its permissions";
}

TEST(ListCreationLockTest, IsExclusiveUntilReleasedAndWaitsAtMostTheLimit) {
  testing::TempDir dir("kivo-lock");
  auto first = ListCreationLock::acquire(dir.path() / "kivo", milliseconds(1000));
  ASSERT_TRUE(first.isOk()) << first.status().message();

  const auto before = std::chrono::steady_clock::now();
  // A second opening of the same file conflicts with the first even within one process, so this
  // stands in for another run.
  auto second = ListCreationLock::acquire(dir.path() / "kivo", milliseconds(150));
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(second.isOk());
  // The lower bound is exact, because acquire sets its deadline on the same clock after `before`
  // was read. The upper one is loose to allow for a busy machine.
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, milliseconds(2000));

  // Destroying the object closes its descriptor, and that alone frees the lock for the third
  // attempt.
  first.value().reset();
  auto third = ListCreationLock::acquire(dir.path() / "kivo", milliseconds(150));
  EXPECT_TRUE(third.isOk()) << third.status().message();
}

// Restores an environment variable when it goes.
class ScopedVariable {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // gave. No value means the variable is unset, which differs from setting it to empty.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was not set before is unset again, not left empty.
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ListCreationLockTest, LivesInTheRuntimeDirectoryElseInTheCacheDirectory) {
  testing::TempDir dir("kivo-lock");
  const std::string runtime = (dir.path() / "runtime").string();
  const std::string cache = (dir.path() / "cache").string();
  fs::create_directory(runtime);
  // Unset, empty, relative and missing runtime directories must all lead to the cache: "gone" is
  // absolute but never created. The last case has only HOME, and /home/u need not exist, as only
  // the runtime directory is looked up on disk.
  struct Case {
    std::optional<std::string> runtime, cache, home;
    fs::path expected;
  } cases[] = {
      {runtime, cache, "/home/u", fs::path(runtime) / "kivo"},
      {std::nullopt, cache, "/home/u", fs::path(cache) / "kivo"},
      {std::string(""), cache, "/home/u", fs::path(cache) / "kivo"},
      {"relative/dir", cache, "/home/u", fs::path(cache) / "kivo"},
      {(dir.path() / "gone").string(), cache, "/home/u", fs::path(cache) / "kivo"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.cache/kivo"},
  };
  // The three variables are restored at the end of each pass, so no case sees the values of the
  // one before.
  for (const Case& c : cases) {
    ScopedVariable r("XDG_RUNTIME_DIR", c.runtime);
    ScopedVariable k("XDG_CACHE_HOME", c.cache);
    ScopedVariable h("HOME", c.home);
    EXPECT_EQ(listCreationLockDirectory(), c.expected) << c.runtime.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kivo
