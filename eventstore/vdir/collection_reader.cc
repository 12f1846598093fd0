#include "eventstore/vdir/collection_reader.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/thread_heap.h"
#include "eventstore/vdir/names.h"

namespace kivo {

namespace {

// Below this many files per thread a helper costs more than it saves.
constexpr size_t kFilesPerThread = 64;

// Whether the path still names a regular file (a symbolic link to one
// included): one that became something else since it was listed is no
// longer an item.
bool stillRegular(FileSystem& files, const std::filesystem::path& path) {
  Result<FileStat> info = files.stat(path);
  return info.isOk() ? info.value().isRegular : !info.status().isNotFound();
}

}  // namespace

Result<std::vector<std::string>> listItemFiles(FileSystem& files, const std::filesystem::path& directory) {
  Result<std::vector<DirectoryEntry>> entries = files.listDirectory(directory);
  if (!entries.isOk()) return entries.status();
  std::vector<std::string> names;
  names.reserve(entries.value().size());
  for (DirectoryEntry& entry : entries.value()) {
    if (entry.isRegular && isItemFileName(entry.name)) names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void forEachInParallel(size_t count, int threads, const std::function<void(size_t)>& work, size_t itemsPerThread) {
  // Items a thread takes at a time: a sixteenth of a thread's share, so few
  // trips to the shared counter, and neighbouring names stay on one thread.
  const size_t block = std::max<size_t>(itemsPerThread / 16, 1);
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t start = next.fetch_add(block); start < count; start = next.fetch_add(block)) {
      for (size_t i = start; i < std::min(count, start + block); ++i) work(i);
    }
  };
  std::vector<std::thread> helpers;
  size_t helperCount = std::min<size_t>(std::max(threads, 1) - 1, count / std::max<size_t>(itemsPerThread, 1));
  for (size_t i = 0; i < helperCount; ++i) {
    helpers.emplace_back([&] {
      reserveThreadHeap();
      run();
    });
  }
  run();
  for (std::thread& helper : helpers) helper.join();
}

std::vector<Result<FileStat>> statItemFiles(DirectoryHandle& directory, const std::vector<std::string>& names,
                                            int threads) {
  std::vector<Result<FileStat>> stats(names.size(), Status::notFound("not yet"));
  forEachInParallel(names.size(), threads, [&](size_t i) { stats[i] = directory.stat(names[i]); });
  return stats;
}

Status readItemFiles(FileSystem& files, const std::filesystem::path& directory,
                         const std::vector<std::string>& names, int threads, std::int64_t sizeLimit,
                         const ItemFileHandler& handler) {
  Result<std::shared_ptr<DirectoryHandle>> opened = files.openDirectory(directory);
  if (!opened.isOk()) return opened.status();
  DirectoryHandle& handle = *opened.value();
  // A handler that says stop keeps every thread from beginning another file.
  std::atomic<bool> stopped{false};
  forEachInParallel(
      names.size(), threads,
      [&](size_t i) {
        if (stopped) return;
        Result<FileContent> read = handle.readFile(names[i], sizeLimit);
        if (read.status().isNotFound() || (read.status().isCorrupt() && !stillRegular(files, directory / names[i]))) {
          return;
        }
        if (!handler(i, read)) stopped = true;
      },
      kFilesPerThread);
  return Status::ok();
}

}  // namespace kivo
