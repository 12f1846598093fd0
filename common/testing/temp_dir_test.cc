/*
 * Makes two temporary directories with one prefix inside a block, checks them while they live, and
 * looks for the first again after the block ends.
 */
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsPrivateAndFreshAndGoesWithEverythingInIt) {
  // Outlives the block, so the path can still be tested once both destructors have run.
  fs::path kept;
  {
    TempDir first("kivo-tempdir");
    TempDir second("kivo-tempdir");
    kept = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(first.path().filename().string().starts_with("kivo-tempdir-"));
    ASSERT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    struct stat info {};
    ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
    // The mask drops the file type bits; 0700 leaves group and others no access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nested, read-only content must not stop the removal.
    fs::create_directories(first.path() / "a" / "b");
    std::ofstream(first.path() / "a" / "b" / "file") << "x";
    fs::permissions(first.path() / "a" / "b" / "file", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace kivo::testing
