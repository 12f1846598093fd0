// Store trees and VTODO files as the end-to-end tests inspect them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::hosttest {

// One entry of a directory tree as a test compares it. Besides the bytes,
// the inode and modification time tell a file rewritten with the same
// content from one left alone: peers (todoman's cache, vdirsyncer) take
// every rewrite for a change.
struct FileState {
  bool directory = false;
  std::string bytes;  // files only
  mode_t mode = 0;    // permission bits
  ino_t inode = 0;
  long long modifiedNs = 0;
  bool operator==(const FileState&) const = default;
};

// Every file and directory under a root, hidden ones included, by path
// relative to the root.
using Tree = std::map<std::string, FileState>;

Tree snapshotTree(const std::filesystem::path& root);

// The entries of `tree` for which `keep(relativePath)` holds.
template <typename Keep>
Tree filterTree(const Tree& tree, Keep keep) {
  Tree kept;
  for (const auto& [path, state] : tree)
    if (keep(path)) kept.emplace(path, state);
  return kept;
}

// Lines "added: x", "removed: x", "changed: x" naming what differs; empty
// when the trees are equal. Reads better in a failure than two dumps. For
// any map from relative path to a comparable state of the entry.
template <typename State>
std::string describeDifference(const std::map<std::string, State>& before,
                               const std::map<std::string, State>& after) {
  std::string lines;
  for (const auto& [path, state] : before) {
    auto it = after.find(path);
    if (it == after.end())
      lines += "removed: " + path + "\n";
    else if (!(it->second == state))
      lines += "changed: " + path + "\n";
  }
  for (const auto& [path, state] : after)
    if (!before.count(path)) lines += "added: " + path + "\n";
  return lines;
}

// Collection directories (<root>/<account>/<collection>) whose title is
// `title`: their displayname file, or their name when there is none.
std::vector<std::filesystem::path> collectionsTitled(const std::filesystem::path& root, const std::string& title);

// The item files (*.ics, not hidden) of a collection, sorted by name.
std::vector<std::filesystem::path> itemFiles(const std::filesystem::path& collection);

// A VTODO as read from its file with libical.
struct TodoFile {
  std::filesystem::path file;
  std::string uid;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  // The VTODO's own properties as unfolded content lines without the line
  // end ("DUE;TZID=Europe/Berlin:20240501T100000"), in file order.
  std::vector<std::string> lines;
  // The due date as written, without its property name: "20240501T100000"
  // (floating), "20240501T080000Z" (UTC), "20240501" (a date), or
  // "TZID=Europe/Berlin:20240501T100000".
  std::optional<std::string> due;
  // The properties of each VALARM inside it.
  std::vector<std::vector<std::string>> alarms;
  // Each VALARM's trigger: an instant ("20240501T080000Z") or a duration
  // relative to the due date ("-PT15M").
  std::vector<std::string> alarmTriggers;

  // The content lines of the property `name` (DUE, X-FOO, ...).
  std::vector<std::string> property(const std::string& name) const;
};

// Reads the first VTODO of an iCalendar file; nothing when the file cannot
// be read or holds no VTODO.
std::optional<TodoFile> readTodo(const std::filesystem::path& file);

// The VTODOs of a collection's item files that libical can read.
std::vector<TodoFile> readTodos(const std::filesystem::path& collection);

// The todo whose UID is `uid`, if exactly one file holds it.
std::optional<TodoFile> todoWithUid(const std::filesystem::path& collection, const std::string& uid);

}  // namespace kivo::hosttest
