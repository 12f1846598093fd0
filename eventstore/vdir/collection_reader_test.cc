/*
 * Checks, against real files in temporary directories, how a collection's item files are listed,
 * statted and read, and how that work is spread over threads. The file tests build a directory,
 * call one of the reader's functions and compare what came back with what was written, using names
 * and contents that encode the file's index, so that a result in the wrong slot shows. The
 * callbacks record into local variables of the test; where several threads may call them, a mutex
 * or atomics guard those records. Failures come from changing the directory after the names were
 * chosen, or from a wrapper that denies reading.
 */
#include "eventstore/vdir/collection_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/testing/tree_snapshot.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Far above the size of any file read under it here, so the size limit plays no part in those
// tests. The test of oversized files passes its own limit of 50 bytes.
constexpr std::int64_t kReadLimit = 1 << 20;

// The zero padding makes name order equal to number order up to 9999: item 7 is "item-0007.ics"
// and sorts before "item-0010.ics".
std::string itemName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "item-%04d.ics", i);
  return name;
}

// Only a.ics, b.ics and link.ics may come back. The first two are written in reverse, so the
// expected order does not follow from creation order, and each other entry breaks one rule:
// hidden, wrong or no extension, a directory, a pipe, or a link whose target is missing. A link to
// a regular file counts as an item under the link's own name.
TEST(CollectionReader, ListsRegularItemFilesInNameOrder) {
  TempDir dir;
  for (const char* name : {"b.ics", "a.ics", ".hidden.ics", "noext", "notes.txt", "a.ics.tmp"}) {
    writeFile(dir.path() / name, "x");
  }
  fs::create_directory(dir.path() / "folder.ics");
  fs::create_symlink("a.ics", dir.path() / "link.ics");
  fs::create_symlink("missing.ics", dir.path() / "dangling.ics");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.ics").c_str(), 0600), 0);

  std::shared_ptr<FileSystem> files = posixFileSystem();
  Result<std::vector<std::string>> names = listItemFiles(*files, dir.path());
  ASSERT_TRUE(names.isOk()) << names.status().message();
  EXPECT_EQ(names.value(), (std::vector<std::string>{"a.ics", "b.ics", "link.ics"}));

  Result<std::vector<std::string>> missing = listItemFiles(*files, dir.path() / "gone");
  EXPECT_EQ(missing.status().code(), StatusCode::NotFound);
}

// Every file once, with its content and stat, on the caller's thread for a
// small collection and on several threads for a large one.
TEST(CollectionReader, HandsOverEveryFileOnceOnUpToTheThreadsAllowed) {
  // Ten files stay on one thread although four are allowed, 300 stay on one because only one is
  // allowed, and 300 with four must really use more than one.
  struct Case {
    int files;
    int threads;
    bool severalThreads;
  } cases[] = {{10, 4, false}, {300, 1, false}, {300, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.threads) + " threads");
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < c.files; ++i) {
      names.push_back(itemName(i));
      writeFile(dir.path() / names.back(), "content " + std::to_string(i));
    }
    std::mutex mutex;
    std::condition_variable otherThreadCame;
    std::map<size_t, int> calls;
    std::set<std::thread::id> threads;
    std::vector<std::string> wrong;
    bool waited = false;
    std::shared_ptr<FileSystem> files = posixFileSystem();
    Status status = readItemFiles(*files, dir.path(), names, c.threads, kReadLimit,
                                      [&](size_t index, Result<FileContent>& read) {
      std::unique_lock lock(mutex);
      ++calls[index];
      threads.insert(std::this_thread::get_id());
      otherThreadCame.notify_all();
      // The text holds the index, so this also catches a file handed over under another file's
      // index. The stat must describe the very bytes read.
      if (!read.isOk() || read.value().data != "content " + std::to_string(index) ||
          read.value().stat.size != static_cast<std::int64_t>(read.value().data.size())) {
        wrong.push_back(names[index]);
      }
      // The first call waits a little for a call on another thread, so the
      // helpers surely get files to read.
      if (c.severalThreads && !waited) {
        waited = true;
        // Waiting releases the mutex, which lets a call on another thread enter and add its id.
        // The five seconds bound the wait: if no helper comes, the test goes on and fails at the
        // thread count below instead of hanging.
        otherThreadCame.wait_for(lock, std::chrono::seconds(5), [&] { return threads.size() > 1; });
      }
      return true;
    });
    ASSERT_TRUE(status.isOk()) << status.message();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // An assertion, because a missing index would not show in the loop below, which visits just
    // the indexes that were called.
    ASSERT_EQ(calls.size(), names.size());
    for (auto [index, count] : calls) EXPECT_EQ(count, 1) << names[index];
    EXPECT_EQ(threads.size() > 1, c.severalThreads) << threads.size() << " threads";
    EXPECT_LE(threads.size(), static_cast<size_t>(c.threads));
  }
}

TEST(CollectionReader, VisitsEveryItemOnceOnUpToTheThreadsAllowed) {
  // With the last argument left at its default, 511 items stay on one thread even when four are
  // allowed, while 1024 items with two allowed are shared. Zero items must lead to no call at all.
  struct Case {
    size_t count;
    int threads;
    bool severalThreads;
  } cases[] = {{0, 2, false}, {1, 2, false}, {511, 4, false}, {5000, 1, false}, {1024, 2, true}, {5000, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, " + std::to_string(c.threads) + " threads");
    // Atomics, since the count is raised before the mutex is taken. The vector gets its full size
    // here because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mutex;
    std::condition_variable otherThreadCame;
    std::set<std::thread::id> threads;
    bool waited = false;
    forEachInParallel(c.count, c.threads, [&](size_t i) {
      ++calls[i];
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      otherThreadCame.notify_all();
      // As above: the first call waits for another thread to begin.
      if (c.severalThreads && !waited) {
        waited = true;
        otherThreadCame.wait_for(lock, std::chrono::seconds(5), [&] { return threads.size() > 1; });
      }
    });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << "item " << i;
    EXPECT_EQ(threads.size() > 1, c.severalThreads) << threads.size() << " threads";
    EXPECT_LE(threads.size(), static_cast<size_t>(std::max(c.threads, 1)));
  }
}

TEST(CollectionReader, StatsEachNamedFileInTheOrderGiven) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    names.push_back(itemName(i));
    // Every seventh name, from item 3 on (3, 10, 17 and so on), gets no file. The others are as
    // many bytes long as their index, so the size alone tells which file a stat belongs to.
    if (i % 7 != 3) writeFile(dir.path() / names.back(), std::string(static_cast<size_t>(i), 'x'));
  }
  std::shared_ptr<FileSystem> files = posixFileSystem();
  Result<std::shared_ptr<DirectoryHandle>> opened = files->openDirectory(dir.path());
  ASSERT_TRUE(opened.isOk()) << opened.status().message();
  std::vector<Result<FileStat>> stats = statItemFiles(*opened.value(), names, 2);
  ASSERT_EQ(stats.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // A missing file keeps its place as a NotFound result; leaving it out would shift the results
    // after it away from their names.
    if (i % 7 == 3) {
      EXPECT_TRUE(stats[i].status().isNotFound()) << names[i];
    } else {
      ASSERT_TRUE(stats[i].isOk()) << names[i] << ": " << stats[i].status().message();
      EXPECT_EQ(stats[i].value().size, static_cast<std::int64_t>(i)) << names[i];
    }
  }
}

TEST(CollectionReader, StopsBeginningFilesOnceTheHandlerSaysStop) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back(itemName(i));
    writeFile(dir.path() / names.back(), "x");
  }
  std::shared_ptr<FileSystem> files = posixFileSystem();
  std::vector<size_t> seen;
  // One thread makes the order of calls certain and lets the callback fill the vector without a
  // lock. The third call returns false, so indexes 3 to 9 must never be handed over.
  readItemFiles(*files, dir.path(), names, 1, kReadLimit, [&](size_t index, Result<FileContent>&) {
    seen.push_back(index);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
}

// Files that stopped being items since the listing are skipped; files that
// cannot be read are handed over with their error, for the caller to judge.
TEST(CollectionReader, SkipsFilesGoneSinceTheListingAndHandsOverFailures) {
  TempDir dir;
  std::vector<std::string> names = {"gone.ics", "now-a-directory.ics", "now-a-pipe.ics", "ok.ics", "secret.ics",
                                    "too-large.ics"};
  for (const std::string& name : names) writeFile(dir.path() / name, "x");
  writeFile(dir.path() / "too-large.ics", std::string(100, 'x'));
  fs::remove(dir.path() / "gone.ics");
  fs::remove(dir.path() / "now-a-directory.ics");
  fs::create_directory(dir.path() / "now-a-directory.ics");
  fs::remove(dir.path() / "now-a-pipe.ics");
  // A plain open of a pipe for reading blocks until a writer comes, and none does here, so a
  // reader that took this for an ordinary file could hang.
  ASSERT_EQ(::mkfifo((dir.path() / "now-a-pipe.ics").c_str(), 0600), 0);
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  files->denyReading(dir.path() / "secret.ics");

  std::map<std::string, StatusCode> seen;
  // The limit of 50 bytes lets the one-byte files through and turns the 100-byte one into Corrupt.
  // Names skipped by the reader leave no entry in the map, which is how the comparison below tells
  // skipped from failed.
  Status status = readItemFiles(*files, dir.path(), names, 1, 50, [&](size_t index, Result<FileContent>& read) {
    seen[names[index]] = read.status().code();
    return true;
  });
  ASSERT_TRUE(status.isOk()) << status.message();
  EXPECT_EQ(seen, (std::map<std::string, StatusCode>{{"ok.ics", StatusCode::Ok},
                                                     {"secret.ics", StatusCode::Denied},
                                                     {"too-large.ics", StatusCode::Corrupt}}));
}

// Unlike a single unreadable file, which reaches the callback with its error, an unreadable
// directory ends the whole call with a failed status and no callback. The file itself exists, so
// the failure can only come from the denied directory.
TEST(CollectionReader, ADirectoryThatCannotBeOpenedIsAFailure) {
  TempDir dir;
  writeFile(dir.path() / "a.ics", "x");
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  files->denyReading(dir.path());
  bool called = false;
  Status status = readItemFiles(*files, dir.path(), {"a.ics"}, 2, kReadLimit, [&](size_t, Result<FileContent>&) {
    called = true;
    return true;
  });
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("Permission denied"), std::string::npos) << status.message();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kivo
