// The contract of every EventQuery (eventstore/event_query.h), stated once
// and run against each backend: the vdir store and the store over the
// desktop's Evolution Data Server (on a private session). Each backend puts
// calendars in place the way another program would; the generated store
// checks both, record for record, against the project's own expansion of
// each file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"
#include "eventstore/access.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/vdir/vdir_store.h"

#ifdef KIVO_WITH_EDS
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_store.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/session_suite.h"
#endif

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::calendarText;
using testing::isoText;
using testing::utc;

// The user's zone of every case, as the EDS test session sets it.
constexpr const char* kUserZone = "Europe/Berlin";

// Calendars as collections of a vdir tree, each item one file.
class VdirBackend {
 public:
  void addCalendar(const std::string& title, const std::string& color, const std::vector<std::string>& texts) {
    const fs::path collection = root() / "acct" / ("calendar-" + std::to_string(++calendars_));
    testing::writeFile(collection / "displayname", title);
    if (!color.empty()) testing::writeFile(collection / "color", color + "\n");
    for (size_t i = 0; i < texts.size(); ++i) {
      testing::writeFile(collection / ("item-" + std::to_string(i) + ".ics"), texts[i]);
    }
  }
  EventQuery& query() {
    if (!store_) {
      Settings settings;
      settings.storeRoot = root();
      VdirStoreOptions options;
      options.localTime = systemLocalTime();
      options.report = [this](const std::string& line) { problems_.push_back(line); };
      store_ = openVdirStore(settings, options);
    }
    return *store_;
  }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  fs::path root() const { return dir_.path() / "store"; }

  testing::TempDir dir_;
  int calendars_ = 0;
  std::vector<std::string> problems_;
  std::unique_ptr<EventStore> store_;
};

#ifdef KIVO_WITH_EDS
// Calendars on a private session, each text imported as another
// application imports a file. Each test starts a session of its own, so
// that the calendars of one test never show in another's.
class EdsBackend {
 public:
  EdsBackend() {
    if (!edstest::SessionSuite::startSession()) {
      ADD_FAILURE() << "the private EDS session did not start: " << edstest::SessionSuite::setUpError();
    }
  }
  ~EdsBackend() {
    store_.reset();
    edstest::SessionSuite::TearDownTestSuite();
  }
  EdsBackend(const EdsBackend&) = delete;
  EdsBackend& operator=(const EdsBackend&) = delete;

  void addCalendar(const std::string& title, const std::string& color, const std::vector<std::string>& texts) {
    std::string error;
    ESourceRegistry* registry = edstest::SessionSuite::registry();
    ASSERT_NE(registry, nullptr);
    const std::string uid = edstest::createLocalSource(registry, E_SOURCE_EXTENSION_CALENDAR, title, color, error);
    ASSERT_FALSE(uid.empty()) << error;
    ASSERT_TRUE(edstest::importCalendarTexts(registry, uid, texts, error)) << error;
  }
  EventQuery& query() {
    if (!store_) {
      EdsStoreOptions options;
      options.localZoneName = kUserZone;
      options.localTime = systemLocalTime();
      options.report = [this](const std::string& line) { problems_.push_back(line); };
      options.stateDirectory = edstest::SessionSuite::session()->dataHome().parent_path() / "state" / "kivo";
      store_ = openEdsStore(Settings{}, options);
      EXPECT_EQ(awaitAccess(*store_, EntityType::Event, std::chrono::seconds(30)), AccessOutcome::Granted);
    }
    return *store_;
  }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
  std::unique_ptr<EventStore> store_;
};
#endif  // KIVO_WITH_EDS

std::string event(const std::string& uid, const std::string& title, const std::string& lines) {
  return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20261201T090000Z\nSUMMARY:" + title + "\n" + lines + "END:VEVENT\n";
}

std::string timedEvent(const std::string& uid, const std::string& title, const std::string& start,
                       const std::string& end) {
  return calendarText(event(uid, title, "DTSTART:" + start + "\nDTEND:" + end + "\n"));
}

// "#rrggbb" of a colour's first three components; empty without one.
std::string hexColor(const std::shared_ptr<const EventCalendar>& calendar) {
  if (!calendar || !calendar->colorComponents || calendar->colorComponents->size() < 3) return "";
  char text[8];
  const std::vector<double>& c = *calendar->colorComponents;
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(c[0] * 255)),
                static_cast<int>(std::lround(c[1] * 255)), static_cast<int>(std::lround(c[2] * 255)));
  return text;
}

// One occurrence as "start/end[ all-day] title @calendar".
std::string spanOf(Instant start, Instant end, bool allDay, const std::optional<std::string>& title,
                   const std::string& calendar) {
  return isoText(start) + "/" + isoText(end) + (allDay ? " all-day" : "") + " " + title.value_or("") + " @" +
         calendar;
}

template <typename Backend>
class EventQueryContract : public ::testing::Test {
 protected:
  // Every occurrence in the window, in the order the query gives them.
  std::vector<std::string> spans(Instant start, Instant end) {
    Result<std::vector<Event>> events = backend_.query().events(start, end);
    EXPECT_TRUE(events.isOk()) << events.status().message();
    std::vector<std::string> out;
    if (!events.isOk()) return out;
    for (const Event& e : events.value()) {
      EXPECT_TRUE(e.start && e.end) << "an occurrence without start or end";
      if (!e.start || !e.end) continue;
      out.push_back(spanOf(*e.start, *e.end, e.allDay, e.title,
                           e.calendar && e.calendar->title ? *e.calendar->title : "?"));
    }
    return out;
  }
  std::vector<std::string> spans(const char* start, const char* end) { return spans(utc(start), utc(end)); }

  testing::ScopedZone zone_{kUserZone};
  Backend backend_;
};

// Without the EDS backend in the build, the vdir store alone.
#ifdef KIVO_WITH_EDS
using Backends = ::testing::Types<VdirBackend, EdsBackend>;
#else
using Backends = ::testing::Types<VdirBackend>;
#endif
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, VdirBackend> ? "Vdir" : "Eds";
  }
};
TYPED_TEST_SUITE(EventQueryContract, Backends, BackendNames);

// An occurrence shows when it starts before the window's end and ends
// after its start; one without duration when it starts within the window,
// its start included.
TYPED_TEST(EventQueryContract, GivesTheOccurrencesThatOverlapTheWindowAndNoOthers) {
  this->backend_.addCalendar("Edges", "", {
      timedEvent("ends-at-start", "Ends at the start", "20261209T230000Z", "20261210T000000Z"),
      timedEvent("over-start", "Over the start", "20261209T230000Z", "20261210T010000Z"),
      timedEvent("inside", "Inside", "20261210T120000Z", "20261210T130000Z"),
      timedEvent("over-end", "Over the end", "20261210T230000Z", "20261211T010000Z"),
      timedEvent("starts-at-end", "Starts at the end", "20261211T000000Z", "20261211T010000Z"),
      timedEvent("around", "Around the window", "20261209T000000Z", "20261212T000000Z"),
      calendarText(event("instant-start", "Instant at the start", "DTSTART:20261210T000000Z\n")),
      calendarText(event("instant-end", "Instant at the end", "DTSTART:20261211T000000Z\n")),
  });
  EXPECT_EQ(this->spans("2026-12-10T00:00:00Z", "2026-12-11T00:00:00Z"),
            (std::vector<std::string>{
                "2026-12-09T00:00:00Z/2026-12-12T00:00:00Z Around the window @Edges",
                "2026-12-09T23:00:00Z/2026-12-10T01:00:00Z Over the start @Edges",
                "2026-12-10T00:00:00Z/2026-12-10T00:00:00Z Instant at the start @Edges",
                "2026-12-10T12:00:00Z/2026-12-10T13:00:00Z Inside @Edges",
                "2026-12-10T23:00:00Z/2026-12-11T01:00:00Z Over the end @Edges",
            }));
  EXPECT_TRUE(this->backend_.problems().empty()) << this->backend_.problems().front();
}

// A window whose end is not after its start holds nothing; one longer than
// four years is its first four years.
TYPED_TEST(EventQueryContract, AnEmptyWindowHoldsNothingAndALongOneIsItsFirstFourYears) {
  this->backend_.addCalendar("Years", "", {
      timedEvent("early", "Early", "20270101T090000Z", "20270101T100000Z"),
      timedEvent("in-year-four", "In year four", "20300601T090000Z", "20300601T100000Z"),
      timedEvent("in-year-five", "In year five", "20310601T090000Z", "20310601T100000Z"),
  });
  EXPECT_TRUE(this->spans("2027-01-01T09:30:00Z", "2027-01-01T09:30:00Z").empty()) << "end equal to start";
  EXPECT_TRUE(this->spans("2027-01-02T00:00:00Z", "2027-01-01T00:00:00Z").empty()) << "end before start";
  EXPECT_EQ(this->spans("2026-12-01T00:00:00Z", "2036-12-01T00:00:00Z"),
            (std::vector<std::string>{"2027-01-01T09:00:00Z/2027-01-01T10:00:00Z Early @Years",
                                      "2030-06-01T09:00:00Z/2030-06-01T10:00:00Z In year four @Years"}));
}

// A series gives each of its occurrences in the window, its exceptions
// left out and its overrides in place of the slots they replace.
TYPED_TEST(EventQueryContract, SeriesAreExpandedWithExceptionsAndOverridesApplied) {
  this->backend_.addCalendar("Series", "", {
      calendarText(event("weekly", "Weekly",
                         "DTSTART:20261201T090000Z\nDTEND:20261201T100000Z\nRRULE:FREQ=WEEKLY;COUNT=5\n"
                         "EXDATE:20261208T090000Z\n") +
                   event("weekly", "Weekly moved", "RECURRENCE-ID:20261215T090000Z\n"
                                                   "DTSTART:20261216T150000Z\nDTEND:20261216T160000Z\n") +
                   event("weekly", "Weekly moved away", "RECURRENCE-ID:20261222T090000Z\n"
                                                        "DTSTART:20270222T090000Z\nDTEND:20270222T100000Z\n")),
      // A single event outside the window whose override moved it in.
      calendarText(event("moved-in", "Plain", "DTSTART:20261110T120000Z\nDTEND:20261110T130000Z\n") +
                   event("moved-in", "Plain moved in", "RECURRENCE-ID:20261110T120000Z\n"
                                                       "DTSTART:20261211T120000Z\nDTEND:20261211T130000Z\n")),
  });
  EXPECT_EQ(this->spans("2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"),
            (std::vector<std::string>{
                "2026-12-01T09:00:00Z/2026-12-01T10:00:00Z Weekly @Series",
                "2026-12-11T12:00:00Z/2026-12-11T13:00:00Z Plain moved in @Series",
                "2026-12-16T15:00:00Z/2026-12-16T16:00:00Z Weekly moved @Series",
                "2026-12-29T09:00:00Z/2026-12-29T10:00:00Z Weekly @Series",
            }));
}

// Floating times are the user's wall time; an all-day occurrence runs from
// local midnight of its first day to the last second of its last day.
TYPED_TEST(EventQueryContract, FloatingAndAllDayTimesAreReadInTheUsersZone) {
  this->backend_.addCalendar("Local", "", {
      calendarText(event("floating", "Floating", "DTSTART:20261210T090000\nDTEND:20261210T093000\n")),
      calendarText(event("one-day", "One day", "DTSTART;VALUE=DATE:20261212\nDTEND;VALUE=DATE:20261213\n")),
      calendarText(event("two-days", "Two days", "DTSTART;VALUE=DATE:20261214\nDTEND;VALUE=DATE:20261216\n")),
      // Summer time: two hours ahead of UTC.
      calendarText(event("summer", "Summer", "DTSTART:20270610T090000\nDTEND:20270610T100000\n")),
  });
  EXPECT_EQ(this->spans("2026-12-01T00:00:00Z", "2027-07-01T00:00:00Z"),
            (std::vector<std::string>{
                "2026-12-10T08:00:00Z/2026-12-10T08:30:00Z Floating @Local",
                "2026-12-11T23:00:00Z/2026-12-12T22:59:59Z all-day One day @Local",
                "2026-12-13T23:00:00Z/2026-12-15T22:59:59Z all-day Two days @Local",
                "2027-06-10T07:00:00Z/2027-06-10T08:00:00Z Summer @Local",
            }));
}

// Ordered by start, then end, then title, then calendar title, whatever
// the order of calendars and items; a missing title sorts as an empty one.
TYPED_TEST(EventQueryContract, OccurrencesAreOrderedByStartEndTitleAndCalendar) {
  this->backend_.addCalendar("Work", "", {
      timedEvent("w-review", "Review", "20261210T100000Z", "20261210T110000Z"),
      timedEvent("w-lunch", "Lunch", "20261210T090000Z", "20261210T093000Z"),
      timedEvent("w-standup", "Standup", "20261210T090000Z", "20261210T091500Z"),
  });
  this->backend_.addCalendar("Home", "", {
      timedEvent("h-standup", "Standup", "20261210T090000Z", "20261210T091500Z"),
      timedEvent("h-dentist", "Dentist", "20261210T090000Z", "20261210T091500Z"),
      calendarText(event("h-untitled", "", "DTSTART:20261210T090000Z\nDTEND:20261210T091500Z\n")),
  });
  EXPECT_EQ(this->spans("2026-12-10T00:00:00Z", "2026-12-11T00:00:00Z"),
            (std::vector<std::string>{
                "2026-12-10T09:00:00Z/2026-12-10T09:15:00Z  @Home",
                "2026-12-10T09:00:00Z/2026-12-10T09:15:00Z Dentist @Home",
                "2026-12-10T09:00:00Z/2026-12-10T09:15:00Z Standup @Home",
                "2026-12-10T09:00:00Z/2026-12-10T09:15:00Z Standup @Work",
                "2026-12-10T09:00:00Z/2026-12-10T09:30:00Z Lunch @Work",
                "2026-12-10T10:00:00Z/2026-12-10T11:00:00Z Review @Work",
            }));
}

// The generated store (every zone form peers write, DST edges, series
// with exceptions and overrides) loaded calendar by calendar gives, record
// for record and in the contract's order, the project's own expansion of
// each of its files, with the calendar's title and colour.
TYPED_TEST(EventQueryContract, AGeneratedStoreGivesEachFilesOwnExpansionRecordForRecord) {
  testing::TempDir generatedDir;
  const hosttest::GeneratedStore generated = hosttest::generateCalendarStore(generatedDir.path() / "store", 400, 20261217);
  struct Loaded {
    std::string title, color;
    std::vector<std::string> texts;
  };
  std::vector<Loaded> calendars;
  for (const hosttest::GeneratedCalendar& calendar : generated.calendars) {
    std::string color = calendar.color.substr(0, 7);  // the colour without its alpha, as hexColor() gives it
    std::transform(color.begin(), color.end(), color.begin(), [](unsigned char c) { return std::tolower(c); });
    Loaded loaded{calendar.title, color, {}};
    std::vector<fs::path> files;
    for (const fs::directory_entry& file : fs::directory_iterator(generated.root / calendar.account / calendar.directory)) {
      if (file.path().extension() == ".ics") files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) loaded.texts.push_back(testing::readFile(file));
    this->backend_.addCalendar(calendar.title, calendar.color, loaded.texts);
    calendars.push_back(std::move(loaded));
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  std::unique_ptr<LocalTime> local = systemLocalTime();
  size_t compared = 0;
  for (const auto& [start, end] : std::vector<std::pair<const char*, const char*>>{
           {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"},
           {"2027-03-27T00:00:00Z", "2027-04-03T00:00:00Z"},  // the change to summer time
           {"2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z"},  // within an hour that repeats
           {"2025-01-01T00:00:00Z", "2029-01-01T00:00:00Z"},  // four years
       }) {
    SCOPED_TRACE(std::string(start) + " to " + end);
    Result<std::vector<Event>> events = this->backend_.query().events(utc(start), utc(end));
    ASSERT_TRUE(events.isOk()) << events.status().message();
    std::vector<std::string> got;
    for (const Event& e : events.value()) {
      got.push_back(spanOf(*e.start, *e.end, e.allDay, e.title,
                           (e.calendar && e.calendar->title ? *e.calendar->title : "?") + " " + hexColor(e.calendar)));
    }
    struct Expected {
      Occurrence occurrence;
      std::string calendar;
    };
    std::vector<Expected> expected;
    for (const Loaded& calendar : calendars) {
      for (const std::string& text : calendar.texts) {
        for (Occurrence& o : occurrencesInText(text, utc(start), utc(end), *local, {}, [](const std::string&) {})) {
          expected.push_back({std::move(o), calendar.title});
        }
      }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
      const std::string aTitle = a.occurrence.title.value_or(""), bTitle = b.occurrence.title.value_or("");
      return std::tie(a.occurrence.start, a.occurrence.end, aTitle, a.calendar) <
             std::tie(b.occurrence.start, b.occurrence.end, bTitle, b.calendar);
    });
    std::vector<std::string> want;
    for (const Expected& e : expected) {
      const auto calendar = std::find_if(calendars.begin(), calendars.end(),
                                         [&](const Loaded& c) { return c.title == e.calendar; });
      want.push_back(spanOf(e.occurrence.start, e.occurrence.end, e.occurrence.allDay, e.occurrence.title,
                            e.calendar + " " + calendar->color));
    }
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "record " << i << "\n  expected: " << want[i] << "\n  got:      " << got[i];
        break;
      }
    }
    compared += want.size();
  }
  EXPECT_GT(compared, 1000u) << "the windows hold the generated events";
  EXPECT_TRUE(this->backend_.problems().empty()) << this->backend_.problems().front();
}

}  // namespace
}  // namespace kivo
