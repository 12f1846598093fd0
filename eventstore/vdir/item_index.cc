/*
 * Remembers, per collection, what was drawn from each item file, so that a later run can skip
 * files whose version has not changed. A CollectionIndex loads the saved index when built, answers
 * from it through valid(), gathers this run's findings through record() and forget(), and merges
 * the two in save(). On disk the index is a header, the entries in name order and a checksum; if
 * any of it does not fit, the whole index counts as absent and the files are read again. The zone
 * fingerprint reduces the local clock rules to one number.
 */
#include "eventstore/vdir/item_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/checksum.h"
#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/names.h"

namespace kivo {
namespace {

// The format's version is part of the magic: another layout never parses.
constexpr std::string_view kMagic = "kivo item index 3\n";

// Checks the header and returns the bytes of the entries and their count.
bool readHeader(IndexReader& reader, const IndexKey& key, std::uint64_t& count) {
  // An index with another context is refused although kind and collection match, so its entries
  // cannot be used under conditions they were not made for. `count` has a meaning only when the
  // result is true.
  std::string_view kind, collection;
  std::uint64_t context = 0;
  return reader.text(kind) && kind == key.kind && reader.text(collection) && collection == key.collection.native() &&
         reader.u64(context) && context == key.context && reader.u64(count);
}

// Name and payload are views into the reader's bytes and live no longer than those. The file type
// is not stored: entries count as regular files, and valid() asks the same of the file it
// compares.
bool readEntry(IndexReader& reader, IndexEntryView& entry) {
  std::uint64_t device = 0, inode = 0;
  FileStat& version = entry.version;
  if (!reader.text(entry.name) || !reader.u64(device) || !reader.u64(inode) || !reader.i64(version.size) ||
      !reader.i64(version.modifiedNs) || !reader.i64(version.changedNs) || !reader.fixed64(entry.contentHash) ||
      !reader.text(entry.payload)) {
    return false;
  }
  version.device = static_cast<dev_t>(device);
  version.inode = static_cast<ino_t>(inode);
  version.isRegular = true;
  // Comparing after the casts catches a device or inode too large for this platform's types, which
  // would otherwise be cut to some other file's number.
  return version.device == device && version.inode == inode && version.size >= 0 &&
         isItemFileName(entry.name);
}

}  // namespace

// Seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02,
// and anything below 128 takes one byte.
void IndexWriter::u64(std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) bytes_.push_back(static_cast<char>((value & 0x7f) | 0x80));
  bytes_.push_back(static_cast<char>(value));
}

// Folds the sign into the lowest bit, so small numbers of either sign stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. For -3 the shifted bits are those of -6, and flipping them gives 5.
void IndexWriter::i64(std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  u64((bits << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

// The lowest byte goes first on any machine. Hashes use this form because a number with its top
// bits set would take nine or ten bytes in u64().
void IndexWriter::fixed64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
}

// Copies the bit pattern, so the value read back is exactly the one written, with no rounding
// through text.
void IndexWriter::f64(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  fixed64(bits);
}

void IndexWriter::text(std::string_view value) {
  u64(value.size());
  bytes_.append(value);
}

// Takes AC 02 back to 44 + 2 * 128 = 300. Nine bytes carry 63 bits and the tenth the last one.
// Input that ends in the middle of a number leaves the loop and fails. After one failure `ok_`
// makes later reads fail too, so callers may chain reads and check at the end.
bool IndexReader::u64(std::uint64_t& value) {
  if (!ok_) return false;
  value = 0;
  for (size_t i = 0; i < rest_.size() && i < 10; ++i) {
    auto byte = static_cast<unsigned char>(rest_[i]);
    std::uint64_t bits = byte & 0x7f;
    // The tenth byte holds the last bit; more is too large for 64 bits.
    if (i == 9 && bits > 1) return fail();
    value |= bits << (7 * i);
    if (byte & 0x80) continue;
    // A last byte of 0 after others is a longer form than the writer's.
    if (byte == 0 && i > 0) return fail();
    rest_.remove_prefix(i + 1);
    return true;
  }
  return fail();
}

// Undoes the folding of the writer: 5 is odd, so 5 >> 1 = 2 has its bits flipped to -3.
bool IndexReader::i64(std::int64_t& value) {
  std::uint64_t bits = 0;
  if (!u64(bits)) return false;
  value = static_cast<std::int64_t>((bits >> 1) ^ (bits & 1 ? ~std::uint64_t{0} : 0));
  return true;
}

// Each byte passes through unsigned char first; a plain char from 0x80 up may be negative and
// would fill the higher bits with ones.
bool IndexReader::fixed64(std::uint64_t& value) {
  if (!ok_ || rest_.size() < 8) return fail();
  value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
  rest_.remove_prefix(8);
  return true;
}

bool IndexReader::f64(double& value) {
  std::uint64_t bits = 0;
  if (!fixed64(bits)) return false;
  std::memcpy(&value, &bits, sizeof value);
  // The writer only writes times, never NaN or infinities.
  return std::isfinite(value) || fail();
}

bool IndexReader::flag(bool& value) {
  if (!ok_ || rest_.empty() || static_cast<unsigned char>(rest_[0]) > 1) return fail();
  value = rest_[0] == 1;
  rest_.remove_prefix(1);
  return true;
}

// The length is checked against what is left before anything is cut, so a damaged length cannot
// reach past the end. The view points into the input.
bool IndexReader::text(std::string_view& value) {
  std::uint64_t length = 0;
  if (!u64(length) || length > rest_.size()) return fail();
  value = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return true;
}

bool IndexReader::text(std::string& value) {
  std::string_view view;
  if (!text(view)) return false;
  value.assign(view);
  return true;
}

std::string formatItemIndex(const IndexKey& key, const IndexEntries& entries) {
  // Written in one buffer of about the final size: an index of megabytes
  // is neither copied nor grown by doubling.
  size_t size = kMagic.size() + key.kind.size() + key.collection.native().size() + 64;
  // The 64 bytes cover an entry's numbers: five of at most ten bytes and a hash of eight make 58,
  // which leaves six for the two lengths.
  for (const auto& [name, entry] : entries) size += name.size() + entry.payload.size() + 64;
  IndexWriter writer;
  writer.reserve(size);
  writer.raw(kMagic);
  writer.text(key.kind);
  writer.text(key.collection.native());
  writer.u64(key.context);
  writer.u64(entries.size());
  for (const auto& [name, entry] : entries) {
    writer.text(name);
    writer.u64(static_cast<std::uint64_t>(entry.version.device));
    writer.u64(static_cast<std::uint64_t>(entry.version.inode));
    writer.i64(entry.version.size);
    writer.i64(entry.version.modifiedNs);
    writer.i64(entry.version.changedNs);
    writer.fixed64(entry.contentHash);
    writer.text(entry.payload);
  }
  // Covers all bytes before it, the magic included, so it has to be computed after the last entry
  // and appended last.
  std::uint64_t checksum = wordChecksum64(writer.view());
  writer.fixed64(checksum);
  return writer.take();
}

// The views point into `bytes`, which the caller must keep alive as long as the result. The
// checksum is verified before any field is read, so the checks after it mostly meet indexes of
// another key.
std::optional<std::vector<IndexEntryView>> parseItemIndexViews(std::string_view bytes, const IndexKey& key) {
  if (bytes.size() < kMagic.size() + 8 || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - 8);
  std::uint64_t checksum = 0;
  IndexReader trailer(bytes.substr(body.size()));
  if (!trailer.fixed64(checksum) || checksum != wordChecksum64(body)) return std::nullopt;
  IndexReader reader(body.substr(kMagic.size()));
  std::uint64_t count = 0;
  if (!readHeader(reader, key, count)) return std::nullopt;
  // Each entry takes at least 20 bytes: a count beyond that is damage,
  // and no reason to reserve.
  if (count > reader.remaining() / 20) return std::nullopt;
  std::vector<IndexEntryView> entries(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!readEntry(reader, entries[i])) return std::nullopt;
    // In strictly increasing name order, as written: also no name twice.
    if (i > 0 && !(entries[i - 1].name < entries[i].name)) return std::nullopt;
  }
  // Bytes left over after the last entry mean that count and content disagree.
  if (!reader.atEnd()) return std::nullopt;
  return entries;
}

// Copies names and payloads, so this result outlives `bytes`. The views are already in name order,
// so the hint at the end spares a search for each insertion.
std::optional<IndexEntries> parseItemIndex(std::string_view bytes, const IndexKey& key) {
  std::optional<std::vector<IndexEntryView>> views = parseItemIndexViews(bytes, key);
  if (!views) return std::nullopt;
  IndexEntries entries;
  for (const IndexEntryView& view : *views) {
    entries.emplace_hint(entries.end(), std::string(view.name),
                         IndexEntry{view.version, view.contentHash, std::string(view.payload)});
  }
  return entries;
}

// The file name comes from collection and kind, as in the CollectionIndex constructor, but not
// from the context: an index for a new context replaces the old one.
Status saveItemIndex(FileSystem& files, const std::filesystem::path& directory, const IndexKey& key,
                     const IndexEntries& entries, const std::string& unique) {
  return writeCacheFile(files, directory, cacheFileName(key.collection, key.kind), formatItemIndex(key, entries),
                        unique);
}

}  // namespace kivo

namespace kivo {
namespace {

// A missing file still leaves a mark, so its coming or going changes the fingerprint. stat()
// follows links, so for /etc/localtime it is the zone file behind the link that counts.
void addFileVersion(IndexWriter& writer, const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) {
    writer.flag(false);
    return;
  }
  writer.u64(info.st_dev);
  writer.u64(info.st_ino);
  writer.i64(info.st_size);
  writer.i64(info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
}

}  // namespace

std::uint64_t zoneFingerprint(const LocalTime& local) {
  IndexWriter writer;
  const char* tz = std::getenv("TZ");
  // Tells an unset TZ from an empty one; the text alone would be the same for both.
  writer.flag(tz != nullptr);
  writer.text(tz ? tz : "");
  addFileVersion(writer, "/etc/localtime");
  addFileVersion(writer, "/usr/share/zoneinfo/tzdata.zi");
  // New Year and midsummer of 1900 to 2100: each offset and change of
  // clocks shows in the wall-clock times around them.
  constexpr std::int64_t kYear = 31'556'952;  // seconds in a Gregorian year, on average
  // `half` counts half years from 1970: -140 is 1900 and 261 is the middle of 2100, 402 samples in
  // all. kYear is even, so the division by 2 loses nothing.
  for (std::int64_t half = -140; half < 262; ++half) {
    DateComponents wall = local.minuteComponents(Instant(Seconds(static_cast<double>(half * kYear / 2))));
    for (const std::optional<int>& field : {wall.year, wall.month, wall.day, wall.hour, wall.minute}) {
      writer.i64(field.value_or(-1));
    }
  }
  return fnv1a64(writer.take());
}

// Without options or a directory the index stays disabled. An index that cannot be read or parsed
// leaves it enabled but empty: valid() then finds nothing, and save() can write a new one from
// what is recorded.
CollectionIndex::CollectionIndex(FileSystem& files, const CacheOptions* options, IndexKey key)
    : files_(files), options_(options), key_(std::move(key)) {
  enabled_ = options_ && !options_->directory.empty();
  if (!enabled_) return;
  runStartNs_ = options_->now() * 1'000'000'000;
  Result<MappedFile> read =
      files_.mapFile(options_->directory / cacheFileName(key_.collection, key_.kind), kItemIndexSizeLimit);
  if (!read.isOk()) return;
  std::optional<std::vector<IndexEntryView>> entries = parseItemIndexViews(read.value().bytes, key_);
  if (!entries) return;
  // The entries are views into the mapped bytes, so the owner of the mapping moves in with them;
  // dropping it would leave them dangling.
  remembered_ = RememberedEntries<IndexEntryView>(std::move(*entries), std::move(read.value().owner));
}

// Null tells the caller to read the file. A hit is also marked, and save() drops remembered
// entries without a mark, so a file that is still there has to be asked for in each run to stay in
// the index.
const IndexEntryView* CollectionIndex::valid(std::string_view name, const FileStat& now) {
  const IndexEntryView* found = remembered_.find(name);
  if (!found || !now.isRegular || !now.sameVersion(found->version)) return nullptr;
  remembered_.markValid(found);
  return found;
}

// A version that is not settled as of the start of this run is not remembered, and its name joins
// `gone_` so that an older entry is not kept either. A name is thus in `fresh_` or `gone_`, not
// both. The hash is computed before the lock is taken, so threads do not wait for each other's
// hashing.
void CollectionIndex::record(const std::string& name, const FileStat& version, std::string_view text,
                             std::string payload) {
  if (!enabled_) return;
  bool settled = settledVersion(version, runStartNs_);
  payload.shrink_to_fit();  // kept until the save: no spare capacity
  IndexEntry entry{version, settled ? wordChecksum64(text) : 0, std::move(payload)};
  std::lock_guard lock(mutex_);
  if (settled) {
    fresh_[name] = std::move(entry);
    gone_.erase(name);
  } else {
    fresh_.erase(name);
    gone_.insert(name);
  }
}

// Needs both steps: the erase drops what this run recorded, and `gone_` keeps save() from carrying
// over the remembered entry.
void CollectionIndex::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  fresh_.erase(name);
  gone_.insert(name);
}

// Takes no lock, so it must run after the last record() and forget() of other threads have
// finished.
Status CollectionIndex::save() {
  if (!enabled_) return Status::ok();
  // Unchanged when every remembered entry is still valid and nothing new
  // was read: the common case, decided without building anything.
  if (remembered_.unchanged(!fresh_.empty(), gone_)) return Status::ok();
  // Saved once, at the end of the run: the fresh entries are moved, not copied.
  IndexEntries kept = std::move(fresh_);
  // A moved-from map is valid but its content is unspecified; this makes it empty for certain.
  fresh_.clear();
  const std::vector<IndexEntryView>& loaded = remembered_.entries();
  for (size_t i = 0; i < loaded.size(); ++i) {
    const IndexEntryView& entry = loaded[i];
    if (!remembered_.isValid(i) || gone_.count(entry.name)) continue;
    // Fresh ones win.
    kept.try_emplace(std::string(entry.name), IndexEntry{entry.version, entry.contentHash, std::string(entry.payload)});
  }
  // Files that were read again may have produced the same entries as before, and then the write is
  // spared. Both sides are in name order, so they can be compared pair by pair, and the size test
  // first keeps std::equal within `loaded`.
  bool unchanged = kept.size() == loaded.size() &&
                   std::equal(kept.begin(), kept.end(), loaded.begin(), [](const auto& one, const IndexEntryView& other) {
                     return one.first == other.name && one.second.version.sameVersion(other.version) &&
                            one.second.contentHash == other.contentHash && one.second.payload == other.payload;
                   });
  if (unchanged) return Status::ok();
  return saveItemIndex(files_, options_->directory, key_, kept, options_->newUnique());
}

}  // namespace kivo
