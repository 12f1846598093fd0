/*
 * Runs the POSIX file system against real files in temporary directories, one fresh directory per
 * test. The tests cover which kinds of file can be read, mapped, locked or created, and how links
 * are treated in each case. Several are tables of cases, where the name of the case is also part
 * of the file's name, so a failure message points to the case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/testing/tree_snapshot.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// 65536 bytes; the files "at-limit" and "over-limit" sit on either side of it.
constexpr std::int64_t kSmallFileLimit = 64 * 1024;

// Every kind of name a hostile or careless tree can hold where a small file
// is expected; each read must answer at once.
TEST(PosixFileSystemTest, ReadsOnlyRegularFilesWithinTheLimitAndNeverBlocks) {
  TempDir dir;
  const fs::path& root = dir.path();
  writeFile(root / "small", "hello\n");
  writeFile(root / "empty", "");
  writeFile(root / "at-limit", std::string(kSmallFileLimit, 'x'));
  writeFile(root / "over-limit", std::string(kSmallFileLimit + 1, 'x'));
  // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_directory(root / "directory");
  // Opening follows the link, so the refusal has to come from the type of the target. Its size
  // gives no warning, and reading it would never reach an end.
  fs::create_symlink("/dev/zero", root / "device");
  fs::create_symlink(root / "small", root / "link-to-file");
  {
    // Sparse: 3 GiB that must never be read.
    writeFile(root / "sparse", "");
    // 3LL << 30 is 3221225472, too large for a 32-bit int, hence the long long. Truncating upwards
    // sets the size without writing data.
    ASSERT_EQ(::truncate((root / "sparse").c_str(), 3LL << 30), 0);
  }
  struct Case {
    const char* name;
    StatusCode code;
    std::size_t size;
  };
  // The expected size is 0 for each refused file, matching the 0 used below when there is no
  // value.
  const Case cases[] = {
      {"small", StatusCode::Ok, 6},          {"empty", StatusCode::Ok, 0},
      {"at-limit", StatusCode::Ok, kSmallFileLimit},
      {"over-limit", StatusCode::Corrupt, 0}, {"sparse", StatusCode::Corrupt, 0},
      {"fifo", StatusCode::Corrupt, 0},       {"directory", StatusCode::Corrupt, 0},
      {"device", StatusCode::Corrupt, 0},     {"link-to-file", StatusCode::Ok, 6},
      {"missing", StatusCode::NotFound, 0},
  };
  auto files = posixFileSystem();
  Result<std::shared_ptr<DirectoryHandle>> handle = files->openDirectory(root);
  ASSERT_TRUE(handle.isOk());
  // Sends each name through all three ways in: by path, by name in the open directory, and mapped.
  // They share one expected code, so the three cannot drift apart unnoticed.
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    Result<FileContent> byPath = files->readFile(root / c.name, kSmallFileLimit);
    Result<FileContent> byName = handle.value()->readFile(c.name, kSmallFileLimit);
    Result<MappedFile> mapped = files->mapFile(root / c.name, kSmallFileLimit);
    // Two seconds for all three calls is generous for small files, yet too short for reading
    // gigabytes or an endless device.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
    for (const Result<FileContent>* read : {&byPath, &byName}) {
      EXPECT_EQ(read->status().code(), c.code) << c.name << ": " << read->status().message();
      EXPECT_EQ(read->isOk() ? read->value().data.size() : 0, c.size) << c.name;
      if (!read->isOk()) {
        EXPECT_NE(read->status().message().find(c.name), std::string::npos) << read->status().message();
      }
    }
    // Mapping answers as reading does, with the same bytes.
    EXPECT_EQ(mapped.status().code(), c.code) << c.name << ": " << mapped.status().message();
    // Both results are checked before value() is used on them; a mismatch in their codes has
    // already been reported above.
    if (mapped.isOk() && byPath.isOk()) {
      EXPECT_EQ(mapped.value().bytes, byPath.value().data) << c.name;
      EXPECT_TRUE(mapped.value().stat.sameVersion(byPath.value().stat)) << c.name;
    } else if (!mapped.isOk()) {
      EXPECT_NE(mapped.status().message().find(c.name), std::string::npos) << mapped.status().message();
    }
    // A stat by name is the stat by path, and the version that was read.
    Result<FileStat> statByName = handle.value()->stat(c.name);
    Result<FileStat> statByPath = files->stat(root / c.name);
    // The two stats are compared with each other, not with `c.code`: a FIFO or a directory can be
    // examined although reading it is refused.
    EXPECT_EQ(statByName.status().code(), statByPath.status().code()) << c.name;
    if (statByPath.isOk()) {
      EXPECT_TRUE(statByName.value().sameVersion(statByPath.value())) << c.name;
    }
    if (byName.isOk()) {
      // A file that could be read also has a stat, so the value is there. Equal versions show that
      // the stat stored with the content belongs to the file on disk.
      EXPECT_TRUE(byName.value().stat.sameVersion(statByPath.value())) << c.name;
    }
  }
}

// Caches are replaced by renaming a new file over them, or removed, while a
// run may still hold the old one mapped: its bytes stay as they were.
TEST(PosixFileSystemTest, MappedBytesOutliveTheFileBeingReplacedOrRemoved) {
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  // 12305 bytes: three full pages and 17 bytes of a fourth, so the last page is partly filled.
  const std::string before(3 * 4096 + 17, 'a');
  writeFile(cache, before);
  auto files = posixFileSystem();
  Result<MappedFile> first = files->mapFile(cache, kSmallFileLimit);
  ASSERT_TRUE(first.isOk()) << first.status().message();
  writeFile(dir.path() / "new", std::string(100, 'b'));
  // The rename takes the name away from the old file, but the mapping in `first` keeps its data
  // alive.
  ASSERT_TRUE(files->rename(dir.path() / "new", cache, true).isOk());
  Result<MappedFile> second = files->mapFile(cache, kSmallFileLimit);
  ASSERT_TRUE(second.isOk()) << second.status().message();
  // Now the second file has lost its name as well, and both mappings are compared after that.
  ASSERT_TRUE(files->removeFile(cache).isOk());
  EXPECT_EQ(first.value().bytes, before);
  EXPECT_EQ(second.value().bytes, std::string(100, 'b'));
  // The old file still exists while it is mapped, so the new one cannot have been given its inode
  // number; the sizes, 12305 and 100, differ too.
  EXPECT_FALSE(first.value().stat.sameVersion(second.value().stat));
}

// Puts something different at the lock's path in each case. Refusals must name that path, and the
// files behind the links must come out unchanged.
TEST(PosixFileSystemTest, LockIsTakenOnlyOnARegularFileNeverThroughALink) {
  TempDir dir;
  const fs::path& root = dir.path();
  const fs::path outside = root / "outside";
  fs::create_directory(outside);
  writeFile(outside / "existing", "keep");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool locks;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"regular", [](const fs::path& at) { writeFile(at, ""); }, true},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "made", at); }, false},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "existing", at); }, false},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"directory", [](const fs::path& at) { fs::create_directory(at); }, false},
  };
  auto files = posixFileSystem();
  for (const Case& c : cases) {
    fs::path lock = root / (std::string("lock-") + c.name);
    c.make(lock);
    // Declared inside the loop, so a lock that was taken is released at the end of its pass.
    Result<std::shared_ptr<FileLock>> held = files->lockFile(lock);
    EXPECT_EQ(held.isOk(), c.locks) << c.name << ": " << held.status().message();
    if (!c.locks) {
      EXPECT_NE(held.status().message().find(lock.string()), std::string::npos) << held.status().message();
    }
  }
  // Opening the dangling link with O_CREAT would create its target if links were followed.
  EXPECT_FALSE(fs::exists(outside / "made")) << "the link's target was created";
  EXPECT_EQ(testing::readFile(outside / "existing"), "keep");
  struct stat info;
  ASSERT_EQ(::stat((root / "lock-missing").c_str(), &info), 0);
  // The "missing" case let lockFile() create the file, so its mode comes from there: access for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PosixFileSystemTest, NewFilesAreNeverCreatedThroughALink) {
  TempDir dir;
  const fs::path& root = dir.path();
  // The link's target does not exist, so a create that followed the link would make "target"
  // appear.
  fs::create_symlink(root / "target", root / ".kivo-x.tmp");
  auto files = posixFileSystem();
  Status written = files->writeNewFile(root / ".kivo-x.tmp", "data", 0600);
  // O_EXCL counts the link itself as an existing file; the resulting EEXIST is reported as a
  // conflict.
  EXPECT_EQ(written.code(), StatusCode::Conflict);
  EXPECT_FALSE(fs::exists(root / "target"));
  EXPECT_FALSE(files->syncFile(root / ".kivo-x.tmp").isOk()) << "syncing opens no link";
}

TEST(PosixFileSystemTest, ListingTellsLinksFromWhatTheyPointAt) {
  TempDir dir;
  const fs::path& root = dir.path();
  writeFile(root / "file", "");
  fs::create_directory(root / "directory");
  fs::create_symlink(root / "directory", root / "link-to-directory");
  fs::create_symlink(root / "file", root / "link-to-file");
  fs::create_symlink(root / "missing", root / "dangling");
  Result<std::vector<DirectoryEntry>> listed = posixFileSystem()->listDirectory(root);
  ASSERT_TRUE(listed.isOk());
  // Keyed by name because a directory lists its entries in no fixed order.
  std::map<std::string, std::tuple<bool, bool, bool>> seen;  // directory, regular, link
  for (const DirectoryEntry& entry : listed.value()) {
    seen[entry.name] = {entry.isDirectory, entry.isRegular, entry.isLink};
  }
  std::map<std::string, std::tuple<bool, bool, bool>> expected = {
      {"file", {false, true, false}},
      {"directory", {true, false, false}},
      {"link-to-directory", {true, false, true}},
      {"link-to-file", {false, true, true}},
      {"dangling", {false, false, true}},
  };
  // Comparing whole maps also catches extra or missing entries, such as "." and "..", which the
  // listing leaves out.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kivo
