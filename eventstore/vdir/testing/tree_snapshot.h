// Snapshots of a store's directory tree, to show what a run wrote.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"

namespace kivo::testing {

// Every file and directory under `root` (hidden ones too), by relative path,
// with its permission bits and, for files, its bytes.
struct Entry {
  std::string content;
  unsigned mode = 0;
  bool isDirectory = false;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;
Snapshot snapshot(const std::filesystem::path& root);
// The first difference, for failure messages; empty when equal.
std::string describeDifference(const Snapshot& expected, const Snapshot& actual);

}  // namespace kivo::testing
