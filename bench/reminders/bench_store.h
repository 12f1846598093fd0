// Generated requests and stores for the reminders benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kivo::bench {

using Json = nlohmann::json;

// `count` request items with distinct keys, titles of varied length (some
// not ASCII) and due times spread over 2024 at whole minutes, so that what
// the tool writes (a floating date-time cut to the minute) reads back as
// the same item.
Json makeItems(int count);

// How a DUE is written. The tool itself writes Floating; peers write the
// others too.
enum class DueForm { Floating, Utc, Zoned, DateOnly, None };

// The three ways clients mark a todo completed.
enum class Completion { None, Status, CompletedDate, PercentComplete };

enum class AlarmForm { None, Absolute, Relative };

// An iCalendar file as a peer writes it (CR LF, its own property order),
// with the due time `whenMilliseconds` in the given form, for the local
// zone Europe/Berlin.
std::string peerTodo(const std::string& uid, const std::string& title, double whenMilliseconds, DueForm due,
                     Completion completion, AlarmForm alarm);

// Identity and times of every entry under a root: what a write, a rename
// or a touch of any file would change. Taken with lstat alone, unlike the
// test harness's snapshotTree(), so that checking between timed runs reads
// no file and leaves the page cache as the runs left it.
struct Stamp {
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  bool operator==(const Stamp&) const = default;
};
std::map<std::string, Stamp> stampTree(const std::filesystem::path& root);

}  // namespace kivo::bench
