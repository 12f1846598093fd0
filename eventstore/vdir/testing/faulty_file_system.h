// A file system for tests that fails or crashes at a chosen step.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "eventstore/vdir/file_system.h"

namespace kivo {

// Wraps a file system for tests: numbers every mutating step from 0 and can
// fail a chosen step or "crash" right before it. Writing a new file is two
// steps: a crash before the second leaves the file half written, as a
// process killed in the middle of write() would.
class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(std::shared_ptr<FileSystem> inner);

  // Called instead of step N; the default ends the process at once with
  // _exit(kCrashExitCode), like a kill, without flushing or destructors.
  static constexpr int kCrashExitCode = 86;
  void crashBeforeStep(int step, std::function<void()> crash = {});
  // Step N fails with an I/O error and changes nothing.
  void failStep(int step);
  // Every checkReadWrite() fails, as for a store the user may not write.
  void denyAccess(bool deny);
  // Reading or listing this path fails with "Permission denied", as it does
  // for a user without read permission (root reads everything).
  void denyReading(const std::filesystem::path& path);
  // Mutating steps taken (or attempted) so far.
  int steps() const;
  // Files stat'ed by name through an open directory so far: the checks of
  // remembered versions.
  int statsByName() const;

  Result<FileContent> readFile(const std::filesystem::path& path, std::int64_t maxSize) override;
  Result<std::shared_ptr<DirectoryHandle>> openDirectory(const std::filesystem::path& path) override;
  Result<FileStat> stat(const std::filesystem::path& path) override;
  Result<std::vector<DirectoryEntry>> listDirectory(const std::filesystem::path& path) override;
  Status checkReadWrite(const std::filesystem::path& path) override;
  Status writeNewFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                          bool sync = true) override;
  Status syncFile(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override;
  Status removeFile(const std::filesystem::path& path) override;
  Status makeDirectory(const std::filesystem::path& path, mode_t mode) override;
  Status removeDirectory(const std::filesystem::path& path) override;
  Status syncDirectory(const std::filesystem::path& path) override;
  Result<std::shared_ptr<FileLock>> lockFile(const std::filesystem::path& path) override;

 private:
  enum class Outcome { Proceed, Fail };
  // Numbers the next step; crashes or reports a failure as configured.
  Outcome step(const std::function<void()>& beforeCrash = {});
  static Status injected(const std::filesystem::path& path);
  bool readingDenied(const std::filesystem::path& path) const;
  class Directory;

  std::shared_ptr<FileSystem> inner_;
  mutable std::mutex mutex_;
  int steps_ = 0;
  std::atomic<int> statsByName_{0};
  std::optional<int> crashStep_;
  std::function<void()> crash_;
  std::optional<int> failStep_;
  bool denyAccess_ = false;
  std::set<std::filesystem::path> unreadable_;
};

}  // namespace kivo
