#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "eventstore/event_store.h"

namespace kivo::testing {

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

}  // namespace kivo::testing
