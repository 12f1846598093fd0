// Generated vdir calendar stores of every kind of event, the same for the same seed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::hosttest {

// One collection the generator wrote: <root>/<account>/<directory>, with a
// `displayname` (title) and a `color` file.
struct GeneratedCalendar {
  std::string account;
  std::string directory;
  std::string title;
  std::string color;  // as written: #rrggbb or #rrggbbaa
};

// How the generator wrote one event file, for tests that must set some
// kinds of event aside.
struct GeneratedEvent {
  std::string uid;
  std::string title;     // ends in " #<index>"; an override's title adds " (moved)"
  std::string calendar;  // the calendar's title
  std::string form;      // "utc", "berlin", "berlin-eds", "new-york", "tokyo", "floating", "all-day"
  bool recurring = false;
  bool dateFormExdate = false;    // an EXDATE;VALUE=DATE on a rule of date-times
  // A start or end at a wall time that a DST change skips or repeats (for
  // a rule: at a wall time that would be, on the day of a change).
  bool skippedWallTime = false;
  bool repeatedWallTime = false;
  int overrides = 0;              // RECURRENCE-ID components in the file
  int exdates = 0;
};

struct GeneratedStore {
  std::filesystem::path root;
  std::vector<GeneratedCalendar> calendars;
  std::vector<GeneratedEvent> events;  // one per file, in index order
};

// Writes a vdir store of `eventCount` event files in three calendars under
// `root` (created), the same for the same seed. Events start in 2027; about
// 15% recur (daily, weekly, monthly; COUNT, UNTIL or open-ended; some with
// EXDATEs and RECURRENCE-ID overrides). Start and end are in UTC, in a
// named zone with the VTIMEZONE block a peer writes (khal's cut-down
// blocks, Evolution's full history under its own TZID), floating, or
// all-day dates. Files end lines in CR LF, as the peers write them.
GeneratedStore generateCalendarStore(const std::filesystem::path& root, int eventCount, unsigned seed);

// The "#<index>" tag that ends every title of event `index`.
std::string eventTag(int index);

}  // namespace kivo::hosttest
