/*
 * Asks a store over a temporary vdir tree for the events of a window and compares what comes back,
 * with its order and its problem lines, to what the files hold. Each test first writes its files
 * through QueriedTree, then opens the store and queries it, while the report callback gathers
 * lines in the tree's problem list. Local time is fixed at offset zero, so the zone of the machine
 * running the tests plays no part.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "common/settings.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/store_settings.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {
namespace {

using testing::TempDir;
using testing::writeFile;

// timegm() reads the fields as UTC whatever the zone of the process. A tm counts years from 1900
// and months from 0, so May 2024 goes in as 124 and 4.
Instant utcAt(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return Instant(Seconds(static_cast<double>(timegm(&fields))));
}

// `extra` lands just before END:VEVENT, so it must be whole property lines, each ended by CRLF, or
// be empty.
std::string timedEventFile(const std::string& uid, const std::string& summary, const std::string& start,
                      const std::string& end, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + summary + "\r\nDTSTART:" + start + "\r\nDTEND:" + end +
         "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A store from open() reports into `problems` through a pointer to this object, so the tree must
// stay in place and outlive the store; the tests declare it first for that reason. `root` is built
// from `dir` and has to be declared after it. Nothing exists at `root` until the first add().
struct QueriedTree {
  TempDir dir;
  std::filesystem::path root = dir.path() / "store";
  std::vector<std::string> problems;

  std::unique_ptr<EventStore> open() {
    Settings settings;
    settings.storeRoot = root;
    VdirStoreOptions options;
    options.report = [this](const std::string& line) { problems.push_back(line); };
    options.localTime = fixedOffsetLocalTime(0);
    return openVdirStore(settings, options);
  }
  // Properties of a collection are files too: add("work", "displayname", "Work") names the
  // calendar just as an .ics name adds an item.
  void add(const std::string& collection, const std::string& name, const std::string& text) {
    writeFile(root / "acct" / collection / name, text);
  }
};

// The defaulted comparison takes colours as exact doubles, so an expected component must come from
// the same division as the real one, such as 128 / 255.0.
struct Record {
  std::string title, calendar;
  Instant start, end;
  std::optional<std::vector<double>> color;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const std::vector<Event>& events) {
  std::vector<Record> out;
  for (const Event& e : events) {
    out.push_back({e.title.value_or("?"), e.calendar && e.calendar->title ? *e.calendar->title : "",
                   e.start.value_or(Instant{}), e.end.value_or(Instant{}),
                   e.calendar ? e.calendar->colorComponents : std::nullopt});
  }
  return out;
}

// Each pair of neighbours is settled by a different key: Dentist and Standup share start and end,
// so the title decides; Lunch starts with them but ends later; Review starts later. "home" has no
// displayname and goes by its directory name. Hidden is left out because its collection serves
// reminders, Tomorrow because it starts after the window ends.
TEST(EventQueryTest, EveryCollectionThatServesEventsSortedByStartEndTitleCalendar) {
  QueriedTree f;
  f.add("work", "displayname", "Work");
  f.add("work", "color", "#ff8000\n");
  f.add("work", "b.ics", timedEventFile("b", "Standup", "20240501T090000Z", "20240501T091500Z"));
  f.add("work", "a.ics", timedEventFile("a", "Review", "20240501T100000Z", "20240501T110000Z"));
  f.add("home", "color", "#00ff0080");
  f.add("home", "c.ics", timedEventFile("c", "Dentist", "20240501T090000Z", "20240501T091500Z"));
  f.add("home", "d.ics", timedEventFile("d", "Lunch", "20240501T090000Z", "20240501T093000Z"));
  f.add("tasks", std::string(kCollectionSettingsFile), "serves=reminders\n");
  f.add("tasks", "e.ics", timedEventFile("e", "Hidden", "20240501T090000Z", "20240501T100000Z"));
  f.add("home", "outside.ics", timedEventFile("o", "Tomorrow", "20240502T090000Z", "20240502T100000Z"));

  auto store = f.open();
  Result<std::vector<Event>> events = store->events(utcAt(2024, 5, 1), utcAt(2024, 5, 2));
  ASSERT_TRUE(events.isOk()) << events.status().message();
  // Two hex digits give one component: 80 is 128, hence 128 / 255. Six digits mean an alpha of 1,
  // and in #00ff0080 the fourth pair is the alpha.
  std::vector<double> orange{1.0, 128 / 255.0, 0.0, 1.0}, green{0.0, 1.0, 0.0, 128 / 255.0};
  std::vector<Record> expected{
      {"Dentist", "home", utcAt(2024, 5, 1, 9), utcAt(2024, 5, 1, 9, 15), green},
      {"Standup", "Work", utcAt(2024, 5, 1, 9), utcAt(2024, 5, 1, 9, 15), orange},
      {"Lunch", "home", utcAt(2024, 5, 1, 9), utcAt(2024, 5, 1, 9, 30), green},
      {"Review", "Work", utcAt(2024, 5, 1, 10), utcAt(2024, 5, 1, 11), orange},
  };
  EXPECT_EQ(records(events.value()), expected);
  EXPECT_TRUE(f.problems.empty());
}

// Reaching the end is part of the check: opening the FIFO in the usual blocking way would wait for
// a writer that never comes, and /dev/zero has no end to read to.
TEST(EventQueryTest, BadFilesAreNamedAndTheRestIsGiven) {
  QueriedTree f;
  f.add("cal", "good.ics", timedEventFile("g", "Good", "20240501T090000Z", "20240501T100000Z"));
  f.add("cal", "garbage.ics", "this is not iCalendar\r\n");
  // This one is well-formed iCalendar, but without a DTSTART the event has no place in time.
  f.add("cal", "nostart.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n\r\nSUMMARY:No start\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // mkfifo() and create_symlink() make no parent directories, so they come after add() has made
  // the collection.
  ASSERT_EQ(mkfifo((f.root / "acct" / "cal" / "fifo.ics").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", f.root / "acct" / "cal" / "zero.ics");

  auto store = f.open();
  Result<std::vector<Event>> events = store->events(utcAt(2024, 5, 1), utcAt(2024, 5, 2));
  ASSERT_TRUE(events.isOk());
  ASSERT_EQ(events.value().size(), 1u);
  EXPECT_EQ(events.value()[0].title, "Good");
  std::string all;
  for (const std::string& p : f.problems) all += p + "\n";
  EXPECT_NE(all.find("nostart.ics"), std::string::npos) << all;
}

// A store that is not there is an empty answer, not an error, and neither opening nor querying it
// may leave a directory behind.
TEST(EventQueryTest, AMissingStoreHoldsNoEventsAndIsNotCreated) {
  QueriedTree f;
  auto store = f.open();
  Result<std::vector<Event>> events = store->events(utcAt(2024, 5, 1), utcAt(2024, 5, 2));
  ASSERT_TRUE(events.isOk());
  EXPECT_TRUE(events.value().empty());
  EXPECT_FALSE(std::filesystem::exists(f.root));
}

// The window asks for 2024 to 2034 but is cut around the start of 2028, so the event of 2025 is
// given and the one of 2029 is not. The cut shows as a single problem line, while the query itself
// still succeeds.
TEST(EventQueryTest, AWindowLongerThanFourYearsIsShortenedAndSaidSo) {
  QueriedTree f;
  f.add("cal", "early.ics", timedEventFile("e", "Early", "20250101T090000Z", "20250101T100000Z"));
  f.add("cal", "late.ics", timedEventFile("l", "Late", "20290101T090000Z", "20290101T100000Z"));
  auto store = f.open();
  Result<std::vector<Event>> events = store->events(utcAt(2024, 1, 1), utcAt(2034, 1, 1));
  ASSERT_TRUE(events.isOk());
  ASSERT_EQ(events.value().size(), 1u);
  EXPECT_EQ(events.value()[0].title, "Early");
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_NE(f.problems[0].find("four years"), std::string::npos) << f.problems[0];
}

}  // namespace
}  // namespace kivo
