// khal run on generated calendar stores, its output in the tool's record form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/testing/calendar_store_generator.h"

namespace kivo::hosttest {

// One event as `khal list` printed it, turned into the form of the tool's
// records: "start" and "end" in UTC, whole seconds (2027-01-06T08:30:00Z).
// khal prints an all-day event as dates, its last day included; here it
// starts at local midnight of its first day and ends at the last second of
// its last day, which is how the tool's store gives all-day events.
struct KhalEvent {
  std::string title;
  std::string start;
  std::string end;
  bool allDay = false;
  std::string calendar;

  bool operator==(const KhalEvent&) const = default;
  auto operator<=>(const KhalEvent&) const = default;
};

// A window as kivo-calendar takes it (instants) and as khal takes it
// (local times in khal's zone).
struct KhalWindow {
  const char* name;
  const char* start;
  const char* end;
  const char* khalStart;
  const char* khalEnd;
};

// khal (Debian's 0.10) run on a generated store with a configuration, a
// cache (its SQLite file), a home and XDG directories of its own under
// `workDir`, so nothing of the user's takes part. Calendars are named by
// their titles; local and default time zone are `timeZone`, also its TZ.
class Khal {
 public:
  // The installed khal, or "" when there is none.
  static std::string installed();

  Khal(const std::filesystem::path& workDir, const GeneratedStore& store, const std::string& timeZone);

  // The cache khal builds from the files on its first run and reuses.
  std::filesystem::path cacheFile() const { return dataHome_ / "khal" / "khal.db"; }

  // The command line and environment of `khal list` for a window given as
  // local times "YYYY-MM-DD HH:MM", for callers that time the run.
  std::vector<std::string> listCommand(const std::string& start, const std::string& end) const;
  std::vector<std::string> environment() const;

  // Runs `khal list` for the window and reads its output, sorted, each
  // event once (khal prints a multi-day event on each of its days, and no
  // two generated events have the same title); nothing, with
  // the reason in `error`, when khal failed or printed a line it cannot
  // read.
  std::optional<std::vector<KhalEvent>> list(const std::string& start, const std::string& end,
                                             std::string& error) const;

  // Reads one line of the output of listCommand(): dates, times and
  // offsets as khal prints them. Nothing when the line is not that form.
  std::optional<KhalEvent> parseLine(const std::string& line) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path dataHome_;
  std::string timeZone_;
};

// Seconds since 1970 of a local wall time in an IANA zone (tzdata through
// libical); for a time a DST change skips or repeats, libical's choice.
long long localToUtcSeconds(const std::string& zone, int year, int month, int day, int hour, int minute, int second);

// Seconds since 1970 as 2027-01-06T08:30:00Z.
std::string utcText(long long seconds);

}  // namespace kivo::hosttest
