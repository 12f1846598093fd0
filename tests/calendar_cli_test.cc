// kivo-calendar as the host starts it: the real binary in a sandbox, with
// its arguments, settings file and store. Every run must end in exactly one
// JSON object line and status 0; a run that fails on its arguments must not
// touch the store (KIVO_STORE names a directory that does not exist, and a
// run that opened the store would create it).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/calendar_fixture.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "tests/store_files.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const Json kUsage = {{"ok", false}, {"error", "usage: kivo-calendar <startISO> <endISO>"}};
const Json kDenied = {{"ok", false}, {"error", "denied"}};
const Json kNoEvents = {{"ok", true}, {"events", Json::array()}};

TEST(CalendarCli, BadArgumentsGiveUsageAndLeaveTheStoreAlone) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {"2024-05-01T00:00:00Z"},
      {"2024-05-01", "2024-05-02T00:00:00Z"},
      {"2024-05-01T08:00:00", "2024-05-02T00:00:00Z"},
      {"2024-05-01 08:00:00Z", "2024-05-02T00:00:00Z"},
      {"2024-05-01T00:00:00Z", "2024-05-02"},
      {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00+0200"},
      {"2024-02-30T00:00:00Z", "2024-05-02T00:00:00Z"},
      {"", ""},
      {"--help"},
      {"bad", "2024-05-02T00:00:00Z", "2024-05-03T00:00:00Z"},
  };
  for (const std::vector<std::string>& args : argumentLists) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Sandbox sandbox;
    CalendarRun run = runCalendarTool(sandbox, args);
    EXPECT_EQ(run.reply, kUsage) << describeRun(run.run);
    EXPECT_FALSE(fs::exists(sandbox.storeRoot()));
  }
}

// Both forms of the bounds are taken, extra arguments are ignored, and a
// window that ends before it starts is not an error.
TEST(CalendarCli, AnEmptyStoreGivesNoEvents) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
      {"2024-05-01T00:00:00.250Z", "2024-05-02T02:00:00+02:00"},
      {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00.5-05:00", "extra", "more"},
      {"2024-05-02T00:00:00Z", "2024-05-01T00:00:00Z"},
  };
  for (const std::vector<std::string>& args : argumentLists) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Sandbox sandbox;
    CalendarRun run = runCalendarTool(sandbox, args);
    EXPECT_EQ(run.reply, kNoEvents) << describeRun(run.run);
  }
}

// The privacy switch, and a settings file that cannot be read, deny access
// to calendar events; a denied run creates no store. Denying reminders only
// leaves the calendar alone.
TEST(CalendarCli, PrivacySettingsDenyCalendarEvents) {
  struct Case {
    const char* what;
    std::string settings;
    Json reply;
  } cases[] = {
      {"deny-calendar", "[privacy]\ndeny-calendar=true\n", kDenied},
      {"a switch value that is not a boolean", "[privacy]\ndeny-calendar=perhaps\n", kDenied},
      {"a file that is not a key file", "this is not a settings file\n[[[\n", kDenied},
      {"deny-reminders only", "[privacy]\ndeny-reminders=true\ndeny-calendar=false\n", kNoEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.writeSettings(c.settings);
    CalendarRun run = runCalendarTool(sandbox, {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"});
    EXPECT_EQ(run.reply, c.reply) << describeRun(run.run);
    if (c.reply == kDenied) {
      EXPECT_FALSE(fs::exists(sandbox.storeRoot()));
    }
  }
}
}  // namespace
}  // namespace kivo::hosttest

namespace kivo::hosttest {
namespace {

// Wall times that a DST change skips or repeats, read as RFC 5545 (3.3.5)
// reads them, with its own examples: a repeated time is its first
// occurrence, a skipped one takes the offset from before the gap. Floating
// times are read in the sandbox's zone, Europe/Berlin.
TEST(CalendarCli, WallTimesAtDstChangesAreReadAsRfc5545Says) {
  Sandbox sandbox;
  struct Case {
    const char* title;
    const char* times;  // DTSTART and DTEND lines
    const char* start;
    const char* end;
  } cases[] = {
      {"New York, repeated", "DTSTART;TZID=America/New_York:20071104T013000\r\nDTEND;TZID=America/New_York:20071104T030000",
       "2007-11-04T05:30:00Z", "2007-11-04T08:00:00Z"},
      {"New York, skipped", "DTSTART;TZID=America/New_York:20070311T023000\r\nDTEND;TZID=America/New_York:20070311T040000",
       "2007-03-11T07:30:00Z", "2007-03-11T08:00:00Z"},
      {"Berlin, repeated", "DTSTART;TZID=Europe/Berlin:20271031T023000\r\nDTEND;TZID=Europe/Berlin:20271031T040000",
       "2027-10-31T00:30:00Z", "2027-10-31T03:00:00Z"},
      {"Berlin, skipped", "DTSTART;TZID=Europe/Berlin:20270328T023000\r\nDTEND;TZID=Europe/Berlin:20270328T040000",
       "2027-03-28T01:30:00Z", "2027-03-28T02:00:00Z"},
      {"floating, repeated", "DTSTART:20271031T023000\r\nDTEND:20271031T040000", "2027-10-31T00:30:00Z",
       "2027-10-31T03:00:00Z"},
      {"floating, skipped", "DTSTART:20270328T023000\r\nDTEND:20270328T040000", "2027-03-28T01:30:00Z",
       "2027-03-28T02:00:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string uid = "dst-" + std::to_string(++n);
    writeFile(sandbox.storeRoot() / "local" / "work" / (uid + ".ics"),
              std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kivo//tests//EN\r\nBEGIN:VEVENT\r\nUID:") +
                  uid + "\r\nDTSTAMP:20261216T090000Z\r\nSUMMARY:" + c.title + "\r\n" + c.times +
                  "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  size_t found = 0;
  for (const auto& window : {std::pair{"2007-03-01T00:00:00Z", "2007-12-01T00:00:00Z"},
                             std::pair{"2027-03-01T00:00:00Z", "2027-12-01T00:00:00Z"}}) {
    CalendarRun run = runCalendarTool(sandbox, {window.first, window.second});
    for (const Json& record : run.reply["events"]) {
      for (const Case& c : cases) {
        if (record["title"] != c.title) continue;
        ++found;
        EXPECT_EQ(record["start"], std::string(c.start)) << c.title;
        EXPECT_EQ(record["end"], std::string(c.end)) << c.title;
      }
    }
  }
  EXPECT_EQ(found, std::size(cases));
}

// The span cache lives under $XDG_CACHE_HOME/kivo, private to the user,
// never in the store, and changes no reply: runs with it built answer as
// runs that cannot keep one.
TEST(CalendarCli, TheSpanCacheChangesNoReplyAndStaysOutOfTheStore) {
  Sandbox cached;
  Sandbox uncached;
  generateCalendarStore(cached.storeRoot(), 150, 5);
  generateCalendarStore(uncached.storeRoot(), 150, 5);
  fs::remove_all(uncached.cacheHome());
  writeFile(uncached.cacheHome(), "a file where the cache directory would be");
  // Files changed within the last two seconds are not remembered: wait
  // until the newest is older than that by the clock the tool reads.
  std::time_t newest = 0;
  for (const Sandbox* sandbox : {&cached, &uncached}) {
    for (const auto& entry : fs::recursive_directory_iterator(sandbox->storeRoot())) {
      struct stat info {};
      if (::stat(entry.path().c_str(), &info) == 0) newest = std::max({newest, info.st_mtime, info.st_ctime});
    }
  }
  for (int waited = 0; std::time(nullptr) < newest + 3 && waited < 100; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Tree before = snapshotTree(cached.storeRoot());
  const std::vector<std::pair<const char*, const char*>> windows = {
      {"2027-05-01T00:00:00+02:00", "2027-06-01T00:00:00+02:00"},  // builds the cache
      {"2027-05-03T00:00:00+02:00", "2027-05-10T00:00:00+02:00"},
      {"2026-12-31T00:00:00-10:00", "2027-01-02T00:00:00+14:00"},
      {"2028-10-28T00:00:00Z", "2028-11-04T00:00:00Z"},
      {"2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
  };
  int nonEmpty = 0;
  for (const auto& [start, end] : windows) {
    SCOPED_TRACE(std::string(start) + " " + end);
    CalendarRun withCache = runCalendarTool(cached, {start, end});
    CalendarRun without = runCalendarTool(uncached, {start, end});
    EXPECT_EQ(withCache.reply, without.reply);
    nonEmpty += !withCache.reply["events"].empty();
    EXPECT_EQ(withCache.run.errors, "");
    // One line says that the cache cannot be kept, and nothing else.
    EXPECT_EQ(std::count(without.run.errors.begin(), without.run.errors.end(), '\n'), 1) << without.run.errors;
    EXPECT_NE(without.run.errors.find("cache"), std::string::npos) << without.run.errors;
  }
  EXPECT_GE(nonEmpty, 3);
  EXPECT_EQ(snapshotTree(cached.storeRoot()), before);
  const fs::path cache = cached.cacheHome() / "kivo";
  struct stat info {};
  ASSERT_EQ(::stat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::map<std::string, int> filesByKind;
  for (const auto& entry : fs::directory_iterator(cache)) {
    ++filesByKind[entry.path().extension().string()];
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    EXPECT_GT(info.st_size, 1000) << entry.path();
  }
  // Per calendar: its spans and its event index.
  EXPECT_EQ(filesByKind, (std::map<std::string, int>{{".events", 3}, {".spans", 3}}));
}

}  // namespace
}  // namespace kivo::hosttest
