// The lock that serialises list creation, and the opening of lists, between runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/status.h"

namespace kivo {

// The directory of the lock that serialises list creation between runs
// (and their opening of lists, which the service gets wrong when two
// clients open one at once):
// "kivo" under $XDG_RUNTIME_DIR, or under the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache) when there is no runtime directory.
std::filesystem::path listCreationLockDirectory();

// An exclusive lock (flock) on a file in a directory of the user's own,
// held until the object is destroyed (closing the file releases it, also
// when the process dies). The directory is made 0700 and the file 0600;
// neither is followed when it is a symbolic link, and neither is used when
// another user owns it.
class ListCreationLock {
 public:
  // Waits at most `limit` for the lock in `directory` (made when missing,
  // its parent too).
  static Result<std::unique_ptr<ListCreationLock>> acquire(const std::filesystem::path& directory,
                                                           std::chrono::milliseconds limit);
  ~ListCreationLock();
  ListCreationLock(const ListCreationLock&) = delete;
  ListCreationLock& operator=(const ListCreationLock&) = delete;

  // The file's name inside the directory.
  static constexpr const char* kFileName = "eds-list-creation.lock";

 private:
  explicit ListCreationLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kivo
