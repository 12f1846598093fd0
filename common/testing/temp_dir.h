// A private temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/signal_cleanup.h"

namespace kivo::testing {

// A fresh directory of its own under the system's temporary directory
// (mode 0700, a name no other test shares), removed with everything in it
// when the object goes, or when SIGTERM or SIGINT ends the process first.
class TempDir {
 public:
  // `prefix` starts the directory's name, so that a leftover shows whose
  // it was.
  explicit TempDir(const std::string& prefix = "kivo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<SignalCleanup> onSignal_;
};

}  // namespace kivo::testing
