#include "common/testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace kivo::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // A test cannot go on without its directory; there is no caller to hand
  // an error to but the test framework, which reports the exception.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory " + pattern);
  path_ = pattern;
  onSignal_ = std::make_unique<SignalCleanup>(SignalCleanup::Phase::Files, [path = path_] {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  });
}

TempDir::~TempDir() {
  onSignal_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kivo::testing
