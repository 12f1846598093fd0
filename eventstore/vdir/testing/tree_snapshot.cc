/*
 * Reads a directory tree into a map sorted by relative path, and names the first point where two
 * such maps differ.
 */
#include "eventstore/vdir/testing/tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>


namespace kivo::testing {

namespace fs = std::filesystem;

Snapshot snapshot(const fs::path& root) {
  Snapshot result;
  // A missing root gives the same empty snapshot as an empty directory, since the root itself is
  // not recorded.
  if (!fs::exists(root)) return result;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat info;
    ::lstat(entry.path().c_str(), &info);
    Entry item;
    // Drops the file type: 0100644 becomes 0644.
    item.mode = info.st_mode & 07777;
    item.isDirectory = entry.is_directory();
    if (!item.isDirectory) item.content = readFile(entry.path());
    result[fs::relative(entry.path(), root).string()] = item;
  }
  return result;
}

std::string describeDifference(const Snapshot& expected, const Snapshot& actual) {
  for (const auto& [path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) return "missing: " + path;
    // Equality covers the mode too, so two identical texts here mean that the mode or the kind
    // differs.
    if (!(found->second == entry)) return "differs: " + path + "\n--- expected\n" + entry.content + "\n--- actual\n" + found->second.content;
  }
  for (const auto& [path, entry] : actual) {
    if (!expected.count(path)) return "unexpected: " + path;
  }
  return "";
}

}  // namespace kivo::testing
