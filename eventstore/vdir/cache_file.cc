/*
 * Names and writes the cache files of a collection. The collection's absolute path is hashed into
 * the file name, and the text is written beside its target and then renamed into place.
 */
#include "eventstore/vdir/cache_file.h"

#include <vector>

#include "common/checksum.h"

namespace kivo {

std::optional<std::filesystem::path> absoluteCollectionPath(const std::filesystem::path& directory) {
  std::error_code failed;
  // Normalising works on the text alone, so "/a/./b/../c" and "/a/c" share a cache, while symbolic
  // links are not resolved.
  std::filesystem::path absolute = std::filesystem::absolute(directory, failed).lexically_normal();
  if (failed) return std::nullopt;
  return absolute;
}

std::string cacheFileName(const std::filesystem::path& collection, std::string_view extension) {
  return hex64(fnv1a64(collection.native())) + "." + std::string(extension);
}

Status writeCacheFile(FileSystem& files, const std::filesystem::path& directory, const std::string& name,
                      std::string_view text, const std::string& unique) {
  // The directory and each missing parent, outermost first.
  std::vector<std::filesystem::path> missing;
  // Walks up until a directory exists: for "/h/x/y" with only "/h" present it collects y, then x,
  // and the loop below makes them in reverse.
  for (std::filesystem::path at = directory; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    Result<FileStat> info = files.stat(at);
    if (info.isOk()) break;
    if (!info.status().isNotFound()) return info.status();
    missing.push_back(at);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    Status made = files.makeDirectory(*at, 0700);
    // A conflict means that something else made the directory since the check, which is fine.
    if (!made.isOk() && !made.isConflict()) return made;
  }
  std::filesystem::path target = directory / name;
  std::filesystem::path temporary = directory / ("." + name + "." + unique + ".tmp");
  Status written = files.writeNewFile(temporary, text, 0600, false);
  if (!written.isOk()) return written;
  Status renamed = files.rename(temporary, target, true);
  if (!renamed.isOk()) files.removeFile(temporary);
  return renamed;
}

}  // namespace kivo
