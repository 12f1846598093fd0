#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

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

// A VCALENDAR holding one VTODO with the given property lines (CR LF ends).
std::string todoFile(const std::vector<std::string>& todoLines);

// The asynchronous calls, waited for (a few seconds at most).
std::optional<std::pair<bool, std::optional<std::string>>> requestAccessAndWait(EventStore& store, EntityType type);
Result<std::vector<ReminderRef>> fetchAndWait(EventStore& store, const ReminderList& list);
// Fetches the list with this identifier; fails the test when it cannot.
std::vector<ReminderRef> fetchList(EventStore& store, const std::string& listIdentifier);
ReminderRef findByTitle(const std::vector<ReminderRef>& reminders, const std::string& title);

struct ProgramRun {
  int exitCode = -1;   // -1 when a signal ended the program
  int signal = 0;      // that signal
  std::string output;  // standard output and standard error
};

// Runs `command` (searched on PATH) with the "NAME=value" settings added to
// this process's environment, and waits for it, capturing what it prints.
ProgramRun runProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment);

}  // namespace kivo::testing
