#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "eventstore/vdir/file_system.h"

namespace kivo {

// The item files of a collection directory: regular files (or links to
// them) with item names, sorted by name, so every run reads them in the
// same order.
FileResult<std::vector<std::string>> listItemFiles(FileSystem& files, const std::filesystem::path& directory);

// Told the outcome of reading names[index], on the thread that read it;
// returns whether to go on reading.
using ItemFileHandler = std::function<bool(size_t index, FileResult<FileContent>& content)>;

// Reads the named files of `directory` on up to `threads` threads (one for
// a few dozen files, where starting threads costs more than it saves),
// taking the files in order. A file over `sizeLimit` is a TooLarge failure.
// A file that is gone or is no longer a regular file since the listing is
// not an item now and is skipped without a word. Fails only when the
// directory cannot be opened.
FileStatus readItemFiles(FileSystem& files, const std::filesystem::path& directory,
                         const std::vector<std::string>& names, int threads, std::int64_t sizeLimit,
                         const ItemFileHandler& onRead);

}  // namespace kivo
