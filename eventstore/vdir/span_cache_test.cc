/*
 * Exercises a per-collection cache that maps item file names to a file version and a time span.
 * Entries go through formatSpanCache into checksummed text and come back through parseSpanCache,
 * which must either return all of them or nothing. The later tests put saveSpanCache and
 * loadSpanCache on top of that text and use real temporary directories. Loading turns every
 * problem tried here into an empty map, while saving reports its failures as a status.
 */
#include "eventstore/vdir/span_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "eventstore/vdir/testing/tree_snapshot.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Serves as a key only: the tests never create this directory. The path is written into the text,
// and the cache file's name is derived from it.
const fs::path kCollection = "/home/u/.local/share/kivo/store/acct/work";

// The four entries cover the kinds of span: two finite bounds, a negative start with
// kNoUpperBound, a default ItemSpan and an unbounded one. Only a.ics carries the huge inode; the
// three entries added after it have inode 7.
SpanCacheEntries sampleEntries() {
  SpanCacheEntries entries;
  FileStat version;
  version.device = 0xfd01;
  version.inode = 0xffffffffffffff00ULL;  // larger than any signed 64-bit value
  version.size = 1234;
  // Both times fit a signed 64-bit integer but need more digits than a double holds, so a detour
  // through floating point would change them and fail the round trip.
  version.modifiedNs = 1'800'000'000'123'456'789;
  version.changedNs = 1'800'000'001'000'000'001;
  version.isRegular = true;
  entries["a.ics"] = {version, {1'800'000'000, 1'800'086'400}};
  version.inode = 7;
  entries["open-ended.ics"] = {version, {-5, ItemSpan::kNoUpperBound}};
  entries["no-events.ics"] = {version, ItemSpan{}};
  entries["thisandfuture.ics"] = {version, ItemSpan::unbounded()};
  return entries;
}

TEST(SpanCacheTest, TextRoundTrip) {
  SpanCacheEntries entries = sampleEntries();
  std::optional<std::string> text = formatSpanCache(kCollection, entries);
  ASSERT_TRUE(text);
  std::optional<SpanCacheEntries> parsed = parseSpanCache(*text, kCollection);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(sameEntries(*parsed, entries));
  // Holds names and numbers only.
  EXPECT_EQ(text->find("SUMMARY"), std::string::npos);
  // A collection without entries still formats to a valid text. Parsing it gives an empty map,
  // which is a different result from no value at all.
  std::optional<std::string> empty = formatSpanCache(kCollection, {});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(parseSpanCache(*empty, kCollection));
  EXPECT_TRUE(parseSpanCache(*empty, kCollection)->empty());
  // A path that does not fit on a line has no cache.
  EXPECT_FALSE(formatSpanCache("/home/u/odd\nname", entries));
}

TEST(SpanCacheTest, AnyDamageMeansNoCache) {
  const std::string text = *formatSpanCache(kCollection, sampleEntries());
  // Cut anywhere.
  for (size_t length = 0; length < text.size(); ++length) {
    // The longest cut removes just the last byte, so even a text that lacks only its final newline
    // has to be refused.
    EXPECT_FALSE(parseSpanCache(text.substr(0, length), kCollection)) << length;
  }
  // Any one byte changed.
  for (size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    // XOR with 0x04 flips one bit, so the byte always differs. It can turn one digit into another,
    // '1' (0x31) into '5' (0x35), which leaves the line well formed and only the checksum to
    // notice.
    changed[at] = static_cast<char>(changed[at] ^ 0x04);
    EXPECT_FALSE(parseSpanCache(changed, kCollection)) << at;
  }
  // A valid beginning is not enough: nothing may follow the end line, not even a second complete
  // copy. An intact text is also refused when it was written for another collection.
  EXPECT_FALSE(parseSpanCache(text + "x", kCollection));
  EXPECT_FALSE(parseSpanCache(text + text, kCollection));
  EXPECT_FALSE(parseSpanCache(text, "/home/u/.local/share/kivo/store/acct/home"));

  // Well formed, checksum and all, yet not what a cache may hold.
  auto sealed = [](const std::string& lines, size_t count) {
    std::string body = "kivo span cache 1\ncollection\t" + kCollection.string() + "\n" + lines;
    // Sixteen hex digits and the terminating NUL.
    char checksum[17];
    std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(fnv1a64(body)));
    return body + "end\t" + std::to_string(count) + "\t" + checksum + "\n";
  };
  // The control case: a name with seven numbers is accepted. Without it, a mistake in sealed would
  // make every refusal below pass for the wrong reason.
  ASSERT_TRUE(parseSpanCache(sealed("a.ics\t1\t2\t3\t4\t5\t6\t7\n", 1), kCollection));
  const struct {
    const char* name;
    std::string lines;
    size_t count;
  } refused[] = {
      {"count differs", "a.ics\t1\t2\t3\t4\t5\t6\t7\n", 2},
      {"same name twice", "a.ics\t1\t2\t3\t4\t5\t6\t7\na.ics\t1\t2\t3\t4\t5\t6\t7\n", 2},
      {"not an item name", "../a.ics\t1\t2\t3\t4\t5\t6\t7\n", 1},
      {"hidden name", ".a.ics\t1\t2\t3\t4\t5\t6\t7\n", 1},
      {"carriage return in a name", "a\r.ics\t1\t2\t3\t4\t5\t6\t7\n", 1},
      {"negative size", "a.ics\t1\t2\t-3\t4\t5\t6\t7\n", 1},
      {"missing field", "a.ics\t1\t2\t3\t4\t5\t6\n", 1},
      {"extra field", "a.ics\t1\t2\t3\t4\t5\t6\t7\t8\n", 1},
      {"not a number", "a.ics\t1\t2\t3\t4\t5\t6\t7x\n", 1},
      {"out of range", "a.ics\t1\t2\t3\t4\t5\t6\t99999999999999999999\n", 1},
      {"empty line", "\n", 1},
  };
  for (const auto& c : refused) EXPECT_FALSE(parseSpanCache(sealed(c.lines, c.count), kCollection)) << c.name;
}

TEST(SpanCacheTest, FileNameIsAStableHashOfThePath) {
  // Published FNV-1a test values.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  // The name has to come out the same on each call, because loading gets only the directory and
  // the collection path and must find the file from them.
  EXPECT_EQ(spanCacheFileName("/a"), spanCacheFileName("/a"));
  EXPECT_NE(spanCacheFileName("/a"), spanCacheFileName("/b"));
  EXPECT_EQ(spanCacheFileName("/a").size(), 16u + 6u);
}

TEST(SpanCacheTest, SavedPrivatelyAndAtomicallyThenLoaded) {
  TempDir dir;
  auto files = posixFileSystem();
  const fs::path cache = dir.path() / "xdg-cache" / "kivo";  // neither exists yet
  // A cache directory that does not exist yet reads as an empty cache, and the save that follows
  // has to create both levels.
  EXPECT_TRUE(loadSpanCache(*files, cache, kCollection).empty());
  SpanCacheEntries entries = sampleEntries();
  ASSERT_TRUE(saveSpanCache(*files, cache, kCollection, entries, "u1").isOk());
  for (const fs::path& made : {cache.parent_path(), cache}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask picks the permission bits of group and others: 0700 passes, while 0755 would leave
    // 055 and fail. The parent is checked too, since the save made it as well.
    EXPECT_EQ(info.st_mode & 0077, 0u) << made;
  }
  std::vector<fs::path> present;
  for (const auto& entry : fs::directory_iterator(cache)) present.push_back(entry.path());
  ASSERT_EQ(present.size(), 1u);  // no temporary file left behind
  EXPECT_EQ(present[0].filename(), spanCacheFileName(kCollection));
  struct stat info {};
  ASSERT_EQ(::stat(present[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(sameEntries(loadSpanCache(*files, cache, kCollection), entries));

  // Replaced whole; another collection's cache is another file.
  entries.erase("a.ics");
  ASSERT_TRUE(saveSpanCache(*files, cache, kCollection, entries, "u2").isOk());
  EXPECT_TRUE(sameEntries(loadSpanCache(*files, cache, kCollection), entries));
  EXPECT_TRUE(loadSpanCache(*files, cache, "/elsewhere").empty());

  // Damaged, oversized or not a file: empty, never a failure.
  testing::writeFile(present[0], "kivo span cache 1\ncollection\t");
  EXPECT_TRUE(loadSpanCache(*files, cache, kCollection).empty());
  ::truncate(present[0].c_str(), kSpanCacheSizeLimit + 1);
  // The file has just been stretched to one byte past kSpanCacheSizeLimit.
  EXPECT_TRUE(loadSpanCache(*files, cache, kCollection).empty());
  fs::remove(present[0]);
  fs::create_directory(present[0]);
  EXPECT_TRUE(loadSpanCache(*files, cache, kCollection).empty());
  // A directory now stands where the cache file belongs and a file cannot replace it, so this save
  // has to report failure although loading stays quiet.
  EXPECT_FALSE(saveSpanCache(*files, cache, kCollection, entries, "u3").isOk());
}

TEST(SpanCacheTest, UnwritableDirectoryIsAFailureValue) {
  TempDir dir;
  auto files = posixFileSystem();
  testing::writeFile(dir.path() / "file", "");
  // A file where a directory should be.
  Status saved = saveSpanCache(*files, dir.path() / "file" / "kivo", kCollection, sampleEntries(), "u");
  EXPECT_FALSE(saved.isOk());
  // Root ignores permission bits, so the saves below would succeed for it. The check above does
  // not depend on permissions and has already run.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directory(dir.path() / "locked");
  // Without write permission the directory can be entered and listed, but nothing can be created
  // in it: neither the cache file nor, in the second check, the kivo directory.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(saveSpanCache(*files, dir.path() / "locked", kCollection, sampleEntries(), "u").isOk());
  EXPECT_FALSE(saveSpanCache(*files, dir.path() / "locked" / "kivo", kCollection, sampleEntries(), "u").isOk());
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace kivo
