// Queries with the span cache give what queries without it give, whatever
// happened to the files, the collections or the cache in between.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/event_index.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/span_cache.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/testing/calendar_store_generator.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

Instant utcDay(int year, int month, int day) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  return Instant(Seconds(static_cast<double>(timegm(&fields))));
}

std::string namedEventFile(const std::string& uid, const std::string& start, const std::string& end) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:" + uid + "\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct Seen {
  std::string title, calendar;
  double start, end;
  bool allDay;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.title << " [" << seen.calendar << "] " << seen.start << "-" << seen.end
             << (seen.allDay ? " all-day" : "");
}

struct CachedTree {
  TempDir dir;
  fs::path root = dir.path() / "store";
  fs::path cache = dir.path() / "cache" / "kivo";
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  std::vector<std::string> problems;
  // Seconds added to the clock the cache sees: files written by the test
  // count as settled only when they are ahead of it.
  std::time_t clockAhead = 10;

  std::vector<Seen> query(bool withCache, Instant start, Instant end, int utcOffset = 0) {
    Settings settings;
    settings.storeRoot = root;
    if (withCache) settings.cacheDirectory = cache;
    VdirStoreOptions options;
    options.fileSystem = files;
    options.localTime = fixedOffsetLocalTime(utcOffset);
    options.now = [ahead = clockAhead] { return std::time(nullptr) + ahead; };
    options.report = [this](const std::string& line) { problems.push_back(line); };
    Result<std::vector<Event>> events = openVdirStore(settings, options)->events(start, end);
    EXPECT_TRUE(events.isOk());
    std::vector<Seen> seen;
    for (const Event& e : events.value()) {
      seen.push_back({e.title.value_or(""), e.calendar && e.calendar->title ? *e.calendar->title : "",
                      e.start->time_since_epoch().count(), e.end->time_since_epoch().count(), e.allDay});
    }
    return seen;
  }

  SpanCacheEntries cached(const std::string& collection) {
    return loadSpanCache(*posixFileSystem(), cache, root / "acct" / collection);
  }
  std::string problemText() {
    std::string all;
    for (const std::string& problem : problems) all += problem + "\n";
    return all;
  }
};

TEST(SpanCacheQueryTest, SameEventsAsWithoutOverManyWindowsAndZones) {
  CachedTree f;
  hosttest::GeneratedStore generated = hosttest::generateCalendarStore(f.root, 300, 11);
  testing::Snapshot before = testing::snapshot(f.root);
  // Built in a zone far east; read in zones far west and in between.
  f.query(true, utcDay(2027, 6, 1), utcDay(2027, 6, 8), 14 * 3600);
  size_t remembered = 0;
  for (const hosttest::GeneratedCalendar& calendar : generated.calendars) {
    remembered += loadSpanCache(*posixFileSystem(), f.cache, f.root / calendar.account / calendar.directory).size();
  }
  EXPECT_GT(remembered, 250u) << "most files are remembered";
  struct Window {
    Instant start, end;
  };
  std::vector<Window> windows = {
      {utcDay(2020, 1, 1), utcDay(2026, 12, 1)},  // before every event
      {utcDay(2026, 12, 25), utcDay(2027, 1, 2)}, {utcDay(2027, 12, 31), utcDay(2028, 1, 1)},
      {utcDay(2027, 3, 28), utcDay(2027, 3, 29)},  // a change of clocks
      {utcDay(2028, 2, 1), utcDay(2028, 3, 1)},   {utcDay(2029, 10, 1), utcDay(2029, 11, 1)},
      {utcDay(2026, 1, 1), utcDay(2031, 1, 1)},   // shortened to four years
      {utcDay(2035, 1, 1), utcDay(2035, 1, 8)},   // only open-ended rules
  };
  for (int day = 0; day < 3 * 365; day += 61) {
    Instant start = utcDay(2027, 1, 1) + Seconds(day * 86'400.0);
    windows.push_back({start, start + Seconds(7 * 86'400.0)});
  }
  size_t nonEmpty = 0;
  for (int offset : {-12 * 3600, 5 * 3600 + 1800}) {
    for (const Window& window : windows) {
      SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(window.start.time_since_epoch().count()));
      std::vector<Seen> without = f.query(false, window.start, window.end, offset);
      std::vector<Seen> with = f.query(true, window.start, window.end, offset);
      ASSERT_EQ(with, without);
      nonEmpty += !without.empty();
    }
  }
  EXPECT_GT(nonEmpty, windows.size());
  EXPECT_EQ(testing::describeDifference(before, testing::snapshot(f.root)), "");
}

// A first query has nothing to check versions against: it takes each
// file's version as it reads it. A query with spans remembered checks every
// file once.
TEST(SpanCacheQueryTest, OnlyAQueryWithSpansRememberedStatsTheFiles) {
  CachedTree f;
  hosttest::generateCalendarStore(f.root, 40, 5);
  size_t itemFiles = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(f.root)) {
    itemFiles += entry.path().extension() == ".ics";
  }
  std::vector<Seen> first = f.query(true, utcDay(2027, 6, 1), utcDay(2027, 6, 8));
  EXPECT_EQ(f.files->statsByName(), 0);
  std::vector<Seen> second = f.query(true, utcDay(2027, 6, 1), utcDay(2027, 6, 8));
  EXPECT_EQ(second, first);
  EXPECT_EQ(static_cast<size_t>(f.files->statsByName()), itemFiles);
  EXPECT_EQ(f.problemText(), "");
}

// A zone whose offset lies beyond the cache's days to spare (libical takes
// +99:59) could put an event outside the span remembered for its file:
// with the cache or without, a window gives the same events.
TEST(SpanCacheQueryTest, AZoneFarFromUtcNeverMakesTheCacheChangeAnAnswer) {
  CachedTree f;
  testing::writeFile(f.root / "acct" / "cal" / "far.ics",
                     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Far\r\nBEGIN:STANDARD\r\n"
                     "DTSTART:20200101T000000\r\nTZOFFSETFROM:+9959\r\nTZOFFSETTO:+9959\r\nEND:STANDARD\r\n"
                     "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:far\r\nSUMMARY:far\r\n"
                     "DTSTART;TZID=Far:20250610T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  for (Instant start : {utcDay(2025, 6, 10), utcDay(2025, 6, 6), utcDay(2025, 6, 1)}) {
    Instant end = start + Seconds(86'400.0);
    std::vector<Seen> with = f.query(true, start, end);
    EXPECT_EQ(with, f.query(false, start, end));
    EXPECT_EQ(f.query(true, start, end), with) << "a second run, from the cache";
  }
}

// What happens to a file between two runs; after it, the events are
// those of a run without the cache.
struct Change {
  const char* name;
  std::function<void(CachedTree&)> apply;
  std::vector<std::string> expectedTitles;
};

void setTimes(const fs::path& path, const timespec& modified) {
  timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modifiedTime(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

TEST(SpanCacheQueryTest, ChangedFilesAndCollectionsAreSeen) {
  const Instant start = utcDay(2027, 3, 1);
  const Instant end = utcDay(2027, 3, 8);
  // "far" lies outside the window; each change that moves it into the window
  // keeps its size.
  const std::string farText = namedEventFile("far", "20300305T100000Z", "20300305T110000Z");
  const std::string movedText = namedEventFile("far", "20270305T100000Z", "20270305T110000Z");
  auto cal = [](CachedTree& f) { return f.root / "acct" / "cal"; };
  std::vector<Change> changes = {
      {"nothing", [](CachedTree&) {}, {"near"}},
      {"rewritten in place, same size and modification time",
       [&](CachedTree& f) {
         fs::path path = cal(f) / "far.ics";
         timespec was = modifiedTime(path);
         writeFile(path, movedText);
         setTimes(path, was);
       },
       {"near", "far"}},
      {"replaced by rename, same size and modification time",
       [&](CachedTree& f) {
         fs::path path = cal(f) / "far.ics";
         timespec was = modifiedTime(path);
         writeFile(cal(f) / ".new", movedText);
         setTimes(cal(f) / ".new", was);
         fs::rename(cal(f) / ".new", path);
       },
       {"near", "far"}},
      {"removed", [&](CachedTree& f) { fs::remove(cal(f) / "near.ics"); }, {}},
      {"added", [&](CachedTree& f) { writeFile(cal(f) / "new.ics", namedEventFile("new", "20270302T100000Z", "20270302T110000Z")); },
       {"new", "near"}},
      {"collection renamed", [&](CachedTree& f) { fs::rename(cal(f), f.root / "acct" / "renamed"); }, {"near"}},
      {"collection removed", [&](CachedTree& f) { fs::remove_all(cal(f)); }, {}},
      {"cache garbled",
       [&](CachedTree& f) {
         fs::path file = f.cache / spanCacheFileName(cal(f));
         std::string text = testing::readFile(file);
         text[text.size() / 2] ^= 1;
         writeFile(file, text);
       },
       {"near"}},
      {"cache replaced by a directory",
       [&](CachedTree& f) {
         fs::path file = f.cache / spanCacheFileName(cal(f));
         fs::remove(file);
         fs::create_directory(file);
       },
       {"near"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    CachedTree f;
    writeFile(cal(f) / "far.ics", farText);
    writeFile(cal(f) / "near.ics", namedEventFile("near", "20270303T100000Z", "20270303T110000Z"));
    f.query(true, start, end);
    ASSERT_EQ(f.cached("cal").size(), 2u);
    change.apply(f);
    std::vector<Seen> with = f.query(true, start, end);
    std::vector<std::string> titles;
    for (const Seen& seen : with) titles.push_back(seen.title);
    EXPECT_EQ(titles, change.expectedTitles);
    EXPECT_EQ(with, f.query(false, start, end));
  }
}

TEST(SpanCacheQueryTest, RemembersOnlySettledFilesReadWithoutProblems) {
  CachedTree f;
  fs::path cal = f.root / "acct" / "cal";
  writeFile(cal / "far.ics", namedEventFile("far", "20300305T100000Z", "20300305T110000Z"));
  writeFile(cal / "near.ics", namedEventFile("near", "20270303T100000Z", "20270303T110000Z"));
  // An event without DTSTART beside a good one, far from the window.
  writeFile(cal / "damaged.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:y\r\n"
                                 "DTSTART:20300101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const Instant start = utcDay(2027, 3, 1);
  const Instant end = utcDay(2027, 3, 8);

  // Files changed within the last two seconds may change again unseen.
  f.clockAhead = 0;
  f.query(true, start, end);
  EXPECT_TRUE(f.cached("cal").empty());

  f.clockAhead = 10;
  f.query(true, start, end);
  SpanCacheEntries entries = f.cached("cal");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("damaged.ics"), 0u);

  // The caches spare reading the far file (by its span) and the near one
  // (by its occurrences), not the damaged one: it is still read, and its
  // problem named, every run.
  f.files->denyReading(cal / "far.ics");
  f.problems.clear();
  EXPECT_EQ(f.query(true, start, end).size(), 1u);
  EXPECT_NE(f.problemText().find("damaged.ics"), std::string::npos) << f.problemText();
  EXPECT_EQ(f.problemText().find("far.ics"), std::string::npos) << f.problemText();
  f.problems.clear();
  f.query(false, start, end);
  EXPECT_NE(f.problemText().find("far.ics"), std::string::npos) << f.problemText();
  f.files->denyReading(cal / "near.ics");
  f.problems.clear();
  EXPECT_EQ(f.query(true, start, end).size(), 1u);
  EXPECT_EQ(f.problemText().find("near.ics"), std::string::npos) << f.problemText();
}

TEST(SpanCacheQueryTest, ACacheThatCannotBeWrittenIsNamedOnceAndTheQueryGoesOn) {
  CachedTree f;
  for (const char* collection : {"one", "two"}) {
    writeFile(f.root / "acct" / collection / "a.ics", namedEventFile(collection, "20270303T100000Z", "20270303T110000Z"));
  }
  writeFile(f.dir.path() / "cache", "a file where the cache directory would be");
  EXPECT_EQ(f.query(true, utcDay(2027, 3, 1), utcDay(2027, 3, 8)).size(), 2u);
  ASSERT_EQ(f.problems.size(), 1u) << f.problemText();
  EXPECT_NE(f.problems[0].find("cache"), std::string::npos) << f.problems[0];
}

// The event index answers a window inside the one it covers without
// reading the file; every change to the file or the index is seen.
TEST(EventIndexQueryTest, FilesAnsweredFromTheIndexAndEveryChangeSeen) {
  const Instant start = utcDay(2027, 3, 1);
  const Instant end = utcDay(2027, 3, 8);
  auto cal = [](CachedTree& f) { return f.root / "acct" / "cal"; };
  auto indexFile = [&](CachedTree& f) {
    return f.cache / cacheFileName(*absoluteCollectionPath(cal(f)), kEventIndexKind);
  };
  const std::string retitled = namedEventFile("nEar", "20270303T100000Z", "20270303T110000Z");
  std::vector<Change> changes = {
      {"nothing", [](CachedTree&) {}, {"near", "weekly"}},
      {"rewritten in place, same size and modification time",
       [&](CachedTree& f) {
         timespec was = modifiedTime(cal(f) / "near.ics");
         writeFile(cal(f) / "near.ics", retitled);
         setTimes(cal(f) / "near.ics", was);
       },
       {"nEar", "weekly"}},
      {"replaced by rename, same size and modification time",
       [&](CachedTree& f) {
         timespec was = modifiedTime(cal(f) / "near.ics");
         writeFile(cal(f) / ".new", retitled);
         setTimes(cal(f) / ".new", was);
         fs::rename(cal(f) / ".new", cal(f) / "near.ics");
       },
       {"nEar", "weekly"}},
      {"removed", [&](CachedTree& f) { fs::remove(cal(f) / "near.ics"); }, {"weekly"}},
      {"added", [&](CachedTree& f) { writeFile(cal(f) / "new.ics", namedEventFile("new", "20270302T100000Z", "20270302T110000Z")); },
       {"near", "new", "weekly"}},
      {"index garbled",
       [&](CachedTree& f) {
         std::string bytes = testing::readFile(indexFile(f));
         bytes[bytes.size() / 2] ^= 1;
         writeFile(indexFile(f), bytes);
       },
       {"near", "weekly"}},
      {"index missing", [&](CachedTree& f) { fs::remove(indexFile(f)); }, {"near", "weekly"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    CachedTree f;
    writeFile(cal(f) / "near.ics", namedEventFile("near", "20270303T100000Z", "20270303T110000Z"));
    // A rule without end: covered for two months around the window.
    writeFile(cal(f) / "weekly.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:weekly\r\n"
                                     "DTSTART;VALUE=DATE:20270101\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
                                     "END:VCALENDAR\r\n");
    // The first query learns the spans and indexes nothing; the next one
    // indexes the files it reads.
    f.query(true, start, end);
    EXPECT_FALSE(fs::exists(indexFile(f)));
    f.query(true, start, end);
    ASSERT_TRUE(fs::exists(indexFile(f)));
    change.apply(f);
    std::vector<Seen> with = f.query(true, start, end);
    std::vector<std::string> titles;
    for (const Seen& seen : with) titles.push_back(seen.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, change.expectedTitles);
    EXPECT_EQ(with, f.query(false, start, end));
    // Unchanged since, the files are not read again, for this window or
    // another that the index covers, and the answers stay the same.
    const Instant later = utcDay(2027, 4, 1);
    std::vector<Seen> laterWeek = f.query(false, later, later + Seconds(7 * 86'400.0));
    for (const char* name : {"near.ics", "weekly.ics", "new.ics"}) f.files->denyReading(cal(f) / name);
    f.problems.clear();
    EXPECT_EQ(f.query(true, start, end), with);
    EXPECT_EQ(f.query(true, later, later + Seconds(7 * 86'400.0)), laterWeek);
    EXPECT_EQ(f.problemText(), "");
  }
}

// Occurrences remembered in another time zone, or of a file changed within
// two seconds before the run, or beyond the window covered, are not used:
// the file is read.
TEST(EventIndexQueryTest, AnIndexNotToBeTrustedSendsTheQueryToTheFiles) {
  struct Case {
    const char* name;
    std::function<void(CachedTree&)> beforeFirst, beforeSecond;
    Instant secondStart;
  };
  const Instant start = utcDay(2027, 3, 1);
  std::vector<Case> cases = {
      {"another zone", [](CachedTree&) {}, [](CachedTree&) {}, start},
      {"changed within two seconds", [](CachedTree& f) { f.clockAhead = 1; }, [](CachedTree& f) { f.clockAhead = 10; }, start},
      {"a window beyond the cover", [](CachedTree&) {}, [](CachedTree&) {}, utcDay(2029, 3, 1)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    CachedTree f;
    fs::path weekly = f.root / "acct" / "cal" / "weekly.ics";
    writeFile(weekly, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:weekly\r\n"
                      "DTSTART:20270101T090000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // The spans are learnt first, so that the next query indexes the file.
    f.query(true, start, start + Seconds(7 * 86'400.0));
    test.beforeFirst(f);
    f.query(true, start, start + Seconds(7 * 86'400.0));
    test.beforeSecond(f);
    f.files->denyReading(weekly);
    f.problems.clear();
    int offset = std::string(test.name) == "another zone" ? 3600 : 0;
    EXPECT_TRUE(f.query(true, test.secondStart, test.secondStart + Seconds(7 * 86'400.0), offset).empty());
    EXPECT_NE(f.problemText().find("weekly.ics"), std::string::npos) << f.problemText();
  }
}

}  // namespace
}  // namespace kivo
