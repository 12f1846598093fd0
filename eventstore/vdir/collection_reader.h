// Listing and reading a collection's item files, on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "eventstore/vdir/file_system.h"

namespace kivo {

// The item files of a collection directory: the names of its regular files
// (symbolic links to them included) that are item names, sorted.
Result<std::vector<std::string>> listItemFiles(FileSystem& files, const std::filesystem::path& directory);

// Calls `work` once for each of 0 .. count-1, in no particular order, on
// the caller's thread and one more for each `itemsPerThread` items, up to
// `threads` in all; returns when every call is done. The default suits the
// cheap per-file steps of a large collection (a stat, an index lookup),
// which the kernel serves in parallel: a few hundred of them pay for a
// thread.
void forEachInParallel(size_t count, int threads, const std::function<void(size_t)>& work,
                       size_t itemsPerThread = 512);

// The stat of each named file of the directory, on up to `threads` threads.
std::vector<Result<FileStat>> statItemFiles(DirectoryHandle& directory, const std::vector<std::string>& names,
                                            int threads);

// Receives one file's read outcome, the content and its stat or the error,
// with the file's index in the names given; returns whether to go on.
// Called on the reading threads, so several calls may run at once.
using ItemFileHandler = std::function<bool(size_t index, Result<FileContent>& read)>;

// Reads the named files of `directory`, each of at most `sizeLimit` bytes,
// on the caller's thread and one more for each 64 files, up to `threads` in
// all, so a small collection is read on the caller's thread alone. Every file is handed to
// `handler` once, in no particular order, except those gone or no longer
// regular files since they were listed (no longer items), and those not yet
// begun when a call of `handler` said to stop. Returns when every reading
// thread is done; fails, having read nothing, when the directory cannot be
// opened.
Status readItemFiles(FileSystem& files, const std::filesystem::path& directory,
                         const std::vector<std::string>& names, int threads, std::int64_t sizeLimit,
                         const ItemFileHandler& handler);

}  // namespace kivo
