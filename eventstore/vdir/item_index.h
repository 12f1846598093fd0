// The per-collection item index: what was read from each file, validated by the file's version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "eventstore/vdir/cache_file.h"
#include "eventstore/local_time.h"
#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/remembered_entries.h"

namespace kivo {

// What a tool remembers of one item file between runs: the version it read,
// a checksum of the bytes it read, and what it took from them (`payload`,
// encoded by the tool: a reminder's fields, an event file's occurrences).
struct IndexEntry {
  FileStat version;  // device, inode, size, modification and change times
  std::uint64_t contentHash = 0;  // wordChecksum64 of the file's bytes
  std::string payload;

  bool operator==(const IndexEntry& other) const {
    return version.sameVersion(other.version) && contentHash == other.contentHash && payload == other.payload;
  }
};

// By item file name.
using IndexEntries = std::map<std::string, IndexEntry, std::less<>>;

// What an index file belongs to; an index written for anything else is not
// read. `context` says what the payloads depend on beyond the file (the
// time zone they were computed in).
struct IndexKey {
  std::string_view kind;  // the file name's extension too: "reminders", "events"
  std::filesystem::path collection;  // absolute
  std::uint64_t context = 0;
};

// The largest index file read; a larger one counts as damaged.
inline constexpr std::int64_t kItemIndexSizeLimit = 64 << 20;

// The index file's bytes, read in one pass: a magic and format version, the
// key, the entries in name order (lengths before strings; numbers as
// IndexWriter writes them), and a checksum of everything before it.
std::string formatItemIndex(const IndexKey& key, const IndexEntries& entries);

// An entry as a loaded index holds it: views into the index's bytes, so
// that loading copies nothing.
struct IndexEntryView {
  std::string_view name;
  FileStat version;
  std::uint64_t contentHash = 0;
  std::string_view payload;
};

// The entries of bytes that formatItemIndex() wrote for this key, in name
// order; nothing for anything else (cut short, garbled, another format,
// kind, collection or context), which the caller treats as no index at all.
std::optional<std::vector<IndexEntryView>> parseItemIndexViews(std::string_view bytes, const IndexKey& key);
// The same, copied out of the bytes.
std::optional<IndexEntries> parseItemIndex(std::string_view bytes, const IndexKey& key);

// Saving writes the index of one collection into the cache `directory`
// atomically (cache_file.h).
Status saveItemIndex(FileSystem& files, const std::filesystem::path& directory, const IndexKey& key,
                     const IndexEntries& entries, const std::string& unique);

// The numbers and strings of a payload, in the index's byte order.
// Numbers take as many bytes as their size needs (seven bits a byte, the
// last byte's high bit clear; signed ones zigzag-coded, so that small
// negative numbers stay short); checksums and floating-point bits take
// eight bytes, little-endian.
class IndexWriter {
 public:
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void fixed64(std::uint64_t value);
  void f64(double value);
  void flag(bool value) { bytes_.push_back(value ? 1 : 0); }
  void text(std::string_view value);
  void raw(std::string_view bytes) { bytes_.append(bytes); }
  void reserve(size_t size) { bytes_.reserve(size); }
  std::string_view view() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads what IndexWriter wrote; every read fails (false) past the end or on
// a value the writer never writes, and stays failed.
class IndexReader {
 public:
  explicit IndexReader(std::string_view bytes) : rest_(bytes) {}
  // Only the shortest form of a number is read: the writer writes no other.
  bool u64(std::uint64_t& value);
  bool i64(std::int64_t& value);
  bool fixed64(std::uint64_t& value);
  bool f64(double& value);
  bool flag(bool& value);
  bool text(std::string& value);
  bool text(std::string_view& value);
  bool atEnd() const { return ok_ && rest_.empty(); }
  size_t remaining() const { return rest_.size(); }
  bool ok() const { return ok_; }

 private:
  bool fail() { return ok_ = false; }
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace kivo

namespace kivo {

// A fingerprint of what turns wall-clock times into instants here: the
// user's zone as `local` gives it over two centuries, TZ, and the versions
// of /etc/localtime and of the system's tzdata. A payload computed under
// another fingerprint may hold other instants.
std::uint64_t zoneFingerprint(const LocalTime& local);

// The index of one collection as one run uses it: the entries loaded, the
// ones this run found still valid or read anew, and the save of what
// changed. record() and forget() may be called from several threads.
class CollectionIndex {
 public:
  // No index at all when `options` is null or names no directory.
  CollectionIndex(FileSystem& files, const CacheOptions* options, IndexKey key);

  bool enabled() const { return enabled_; }
  // Whether the loaded index remembers any file: without, no file's
  // version needs checking against it.
  bool rememberedAny() const { return !remembered_.empty(); }
  // The entry of the file when `now`, the file's version as the run found
  // it, is still the version remembered (the entry is then kept for the
  // next run); null otherwise. May be called from several threads, each
  // with other names; the entry lives as long as the index.
  const IndexEntryView* valid(std::string_view name, const FileStat& now);
  // A file read without problems: remembered when its version is settled.
  void record(const std::string& name, const FileStat& version, std::string_view text, std::string payload);
  void forget(const std::string& name);
  // Writes the index when anything in it changed.
  Status save();

 private:
  FileSystem& files_;
  const CacheOptions* options_;
  IndexKey key_;
  bool enabled_ = false;
  std::int64_t runStartNs_ = 0;
  // The index's entries as loaded (none when it is missing or damaged).
  RememberedEntries<IndexEntryView> remembered_;
  std::mutex mutex_;  // guards what follows
  IndexEntries fresh_;  // recorded this run
  std::set<std::string, std::less<>> gone_;  // forgotten this run
};

}  // namespace kivo
