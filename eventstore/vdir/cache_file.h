// What the caches under $XDG_CACHE_HOME/kivo share: how a file's version is trusted, and how a cache file is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "eventstore/vdir/file_system.h"

namespace kivo {

// A file's version is remembered only when its last change lies this far
// before the run began: a change within the same tick of the file system's
// clock could leave its version as it was.
inline constexpr std::int64_t kSettledNs = 2'000'000'000;

inline bool settledVersion(const FileStat& version, std::int64_t runStartNs) {
  return version.modifiedNs < runStartNs - kSettledNs && version.changedNs < runStartNs - kSettledNs;
}

// How a run uses its caches.
struct CacheOptions {
  std::filesystem::path directory;  // the cache directory; empty for no cache
  // The time, in seconds since 1970, before the files are read. A file
  // changed less than two seconds before it is not remembered.
  std::function<std::int64_t()> now;
  std::function<std::string()> newUnique;  // for temporary file names
};

// The absolute path that keys a collection's caches; nothing when it cannot
// be made (then the collection goes without a cache).
std::optional<std::filesystem::path> absoluteCollectionPath(const std::filesystem::path& directory);

// A cache file's name for a collection: a hash of the collection
// directory's absolute path, and the kind of cache as its extension.
std::string cacheFileName(const std::filesystem::path& collection, std::string_view extension);

// Writes `text` as `directory/name`: the directory and its missing parents
// are made (0700), the text goes to a temporary file (0600) that is renamed
// over the old one, so a reader sees the old cache or the new, and of two
// runs saving at once the last wins.
Status writeCacheFile(FileSystem& files, const std::filesystem::path& directory, const std::string& name,
                      std::string_view text, const std::string& unique);

}  // namespace kivo
