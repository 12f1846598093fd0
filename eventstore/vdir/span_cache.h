// The span cache: the span each item file's events can occupy, validated by the file's version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "eventstore/recurrence/item_span.h"
#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/file_system.h"

namespace kivo {

// What a query remembers of one item file between runs: the version it read
// and the span its events can occupy. No event content.
struct SpanCacheEntry {
  FileStat version;  // device, inode, size, modification and change times
  ItemSpan span;
};

// By item file name.
using SpanCacheEntries = std::map<std::string, SpanCacheEntry, std::less<>>;

bool sameEntry(const SpanCacheEntry& a, const SpanCacheEntry& b);
bool sameEntries(const SpanCacheEntries& a, const SpanCacheEntries& b);

// The largest cache file read; a larger one counts as damaged.
inline constexpr std::int64_t kSpanCacheSizeLimit = 16 << 20;

// The name of a collection's cache file in the cache directory: a hash of
// the collection directory's absolute path.
std::string spanCacheFileName(const std::filesystem::path& collection);

// The cache file's text: a header naming the collection, one line per
// entry, and a last line with the entry count and a checksum. Nothing when
// the collection path cannot be written on one line.
std::optional<std::string> formatSpanCache(const std::filesystem::path& collection, const SpanCacheEntries& entries);

// An entry as a loaded cache holds it: its name a view into the cache's
// text, so that loading copies no name.
struct SpanCacheEntryView {
  std::string_view name;
  SpanCacheEntry entry;
};

// The entries of a text that formatSpanCache() wrote for this collection,
// in name order; nothing for anything else (truncated, garbled, another
// version or collection), which the caller treats as no cache at all.
std::optional<std::vector<SpanCacheEntryView>> parseSpanCacheViews(std::string_view text,
                                                                   const std::filesystem::path& collection);
// The same, copied out of the text.
std::optional<SpanCacheEntries> parseSpanCache(std::string_view text, const std::filesystem::path& collection);

// The cache of one collection, kept in `directory` (made, with its missing
// parents, mode 0700). Reading never fails: a missing or damaged cache is
// empty (loadSpanCacheText() maps its text, which parseSpanCacheViews()
// reads). Saving writes a temporary file (0600) and renames it over the
// cache, so a reader sees the old cache or the new, and of two runs saving
// at once the last wins.
SpanCacheEntries loadSpanCache(FileSystem& files, const std::filesystem::path& directory,
                               const std::filesystem::path& collection);
MappedFile loadSpanCacheText(FileSystem& files, const std::filesystem::path& directory,
                             const std::filesystem::path& collection);
Status saveSpanCache(FileSystem& files, const std::filesystem::path& directory,
                     const std::filesystem::path& collection, const SpanCacheEntries& entries,
                     const std::string& unique);

// How a query uses the cache.
using SpanCacheOptions = CacheOptions;

}  // namespace kivo
