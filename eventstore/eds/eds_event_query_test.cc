#include "eventstore/eds/eds_event_query.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/source_mapping.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/eds/testing/session_suite.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/testing/calendar_text.h"

namespace kivo {
namespace {

using edstest::PrivateSession;
using testing::calendarText;
using testing::isoText;
using testing::utc;

std::string event(const std::string& uid, const std::string& title, const std::string& lines) {
  return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20261201T090000Z\nSUMMARY:" + title + "\n" + lines + "END:VEVENT\n";
}

// One calendar of the fixture: its title and the texts imported into it.
struct FixtureCalendar {
  std::string title;
  std::vector<std::string> texts;
};

// Several calendars read at once, some with series that only a read of
// every series finds whole, more than are read at once. The window is
// December 2026 in UTC.
const std::vector<FixtureCalendar>& fixture() {
  static const std::vector<FixtureCalendar> calendars = {
      {"Alpha",
       {
           // On the 31st of each month: 31 Aug, 31 Oct, 31 Dec. The end the
           // service stores for its own index falls short of the last one.
           calendarText(event("a-month-ends", "Alpha month ends",
                              "DTSTART:20260831T100000Z\nDTEND:20260831T110000Z\nRRULE:FREQ=MONTHLY;COUNT=3\n")),
           // A series whose override moved its slot in the window to
           // February: the slot stays empty.
           calendarText(event("a-weekly", "Alpha weekly",
                              "DTSTART:20261130T090000Z\nDTEND:20261130T100000Z\nRRULE:FREQ=WEEKLY;COUNT=4\n") +
                        event("a-weekly", "Alpha weekly moved away",
                              "RECURRENCE-ID:20261207T090000Z\n"
                              "DTSTART:20270203T090000Z\nDTEND:20270203T100000Z\n")),
           // A plain event in the window whose override moved it out of it.
           calendarText(event("a-plain-moved-out", "Alpha plain",
                              "DTSTART:20261210T120000Z\nDTEND:20261210T130000Z\n") +
                        event("a-plain-moved-out", "Alpha plain moved out",
                              "RECURRENCE-ID:20261210T120000Z\nDTSTART:20270310T120000Z\nDTEND:20270310T130000Z\n")),
           // A series far from the window: nothing of it shows.
           calendarText(event("a-far", "Alpha far",
                              "DTSTART:20300105T080000Z\nDTEND:20300105T090000Z\nRRULE:FREQ=DAILY;COUNT=5\n")),
       }},
      {"Beta",
       {
           calendarText(event("b-month-ends", "Beta month ends",
                              "DTSTART:20260831T150000Z\nDTEND:20260831T160000Z\nRRULE:FREQ=MONTHLY;COUNT=3\n")),
           // A plain event outside the window whose override moved it in.
           calendarText(event("b-plain-moved-in", "Beta plain",
                              "DTSTART:20261110T120000Z\nDTEND:20261110T130000Z\n") +
                        event("b-plain-moved-in", "Beta plain moved in",
                              "RECURRENCE-ID:20261110T120000Z\nDTSTART:20261211T120000Z\nDTEND:20261211T130000Z\n")),
           calendarText(event("b-single", "Beta single", "DTSTART:20261205T100000Z\nDTEND:20261205T110000Z\n")),
       }},
      {"Gamma",
       {
           // Daily from long before the window, with an UNTIL in it.
           calendarText(event("g-old-daily", "Gamma old daily",
                              "DTSTART;TZID=America/New_York:20200101T180000\n"
                              "DTEND;TZID=America/New_York:20200101T183000\n"
                              "RRULE:FREQ=DAILY;UNTIL=20261203T230000Z\n")),
       }},
  };
  // More calendars than are read at once, each with one event of its own.
  static const std::vector<FixtureCalendar> all = [] {
    std::vector<FixtureCalendar> more = calendars;
    for (int i = 1; i <= 8; ++i) {
      const std::string name = "Extra " + std::to_string(i);
      const std::string day = "2026120" + std::to_string(i);
      more.push_back({name, {calendarText(event("extra-" + std::to_string(i), name,
                                                "DTSTART:" + day + "T080000Z\nDTEND:" + day + "T090000Z\n"))}});
    }
    return more;
  }();
  return all;
}

class EdsEventQueryTest : public edstest::SessionSuite {
 protected:
  static void SetUpTestSuite() {
    if (!startSession()) return;
    std::string error;
    for (const FixtureCalendar& calendar : fixture()) {
      std::string uid = edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_CALENDAR, calendar.title, "", error);
      if (uid.empty() || !edstest::importCalendarTexts(registry_, uid, calendar.texts, error)) {
        return setUpFailed(error);
      }
      uids_.push_back(uid);
    }
  }

  static std::vector<std::string> uids_;
};
std::vector<std::string> EdsEventQueryTest::uids_;

std::string spanOf(Instant start, Instant end, bool allDay, const std::optional<std::string>& title,
                   const std::string& calendar) {
  return isoText(start) + "/" + isoText(end) + (allDay ? " all-day" : "") + " " + title.value_or("") + " @" + calendar;
}

TEST_F(EdsEventQueryTest, CalendarsReadTogetherGiveWhatTheProjectsOwnExpansionGivesForEach) {
  const Instant start = utc("2026-12-01T00:00:00Z"), end = utc("2027-01-01T00:00:00Z");
  std::unique_ptr<LocalTime> local = systemLocalTime();
  std::vector<std::string> problems;
  EdsEventQueryContext context{registry_, local.get(), i_cal_timezone_get_builtin_timezone("Europe/Berlin"),
                               [&](const std::string& line) { problems.push_back(line); }};
  std::vector<std::string> spans;
  for (const Event& e : queryEdsEvents(context, start, end)) {
    spans.push_back(spanOf(*e.start, *e.end, e.allDay, e.title, e.calendar && e.calendar->title ? *e.calendar->title : ""));
  }

  std::vector<std::string> expected;
  for (const FixtureCalendar& calendar : fixture()) {
    for (const std::string& text : calendar.texts) {
      for (const Occurrence& o : occurrencesInText(text, start, end, *local, {}, [](const std::string&) {})) {
        expected.push_back(spanOf(o.start, o.end, o.allDay, o.title, calendar.title));
      }
    }
  }
  std::vector<std::string> sorted = spans;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_TRUE(problems.empty()) << problems.front();

  // By hand, what a read that trusted the service's index of series ends,
  // or that took a series without its overrides, would get wrong.
  auto has = [&](const std::string& span) { return std::find(spans.begin(), spans.end(), span) != spans.end(); };
  EXPECT_TRUE(has("2026-12-31T10:00:00Z/2026-12-31T11:00:00Z Alpha month ends @Alpha"));
  EXPECT_TRUE(has("2026-12-31T15:00:00Z/2026-12-31T16:00:00Z Beta month ends @Beta"));
  EXPECT_TRUE(has("2026-12-11T12:00:00Z/2026-12-11T13:00:00Z Beta plain moved in @Beta"));
  EXPECT_TRUE(has("2026-12-03T23:00:00Z/2026-12-03T23:30:00Z Gamma old daily @Gamma"));
  EXPECT_TRUE(has("2026-12-14T09:00:00Z/2026-12-14T10:00:00Z Alpha weekly @Alpha"));
  EXPECT_FALSE(has("2026-12-07T09:00:00Z/2026-12-07T10:00:00Z Alpha weekly @Alpha")) << "moved away";
  EXPECT_FALSE(has("2026-12-10T12:00:00Z/2026-12-10T13:00:00Z Alpha plain @Alpha")) << "moved out";
  EXPECT_FALSE(has("2026-11-10T12:00:00Z/2026-11-10T13:00:00Z Beta plain @Beta"));
  EXPECT_TRUE(has("2026-12-08T08:00:00Z/2026-12-08T09:00:00Z Extra 8 @Extra 8"));
}

// The fixture is one the service's own index gets wrong: its widened
// window search alone misses the last occurrence on the 31st, which the
// query above must still show.
TEST_F(EdsEventQueryTest, TheServicesWindowSearchAloneMissesASeriesWhoseStoredEndIsWrong) {
  ESource* source = e_source_registry_ref_source(registry_, uids_.at(0).c_str());
  ASSERT_NE(source, nullptr);
  GError* error = nullptr;
  GObjectPtr<EClient> client(
      e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), nullptr, &error));
  g_object_unref(source);
  ASSERT_TRUE(client) << (error ? error->message : "");
  GSList* found = nullptr;
  const std::string query = widenedTimeRangeQuery(utc("2026-12-01T00:00:00Z"), utc("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(e_cal_client_get_object_list_sync(E_CAL_CLIENT(client.get()), query.c_str(), &found, nullptr, nullptr));
  std::vector<std::string> uids;
  for (GSList* item = found; item; item = item->next) {
    if (const char* uid = i_cal_component_get_uid(I_CAL_COMPONENT(item->data))) uids.push_back(uid);
  }
  g_slist_free_full(found, g_object_unref);
  EXPECT_EQ(std::count(uids.begin(), uids.end(), "a-month-ends"), 0)
      << "the service now finds the series itself; the read of every series is still needed for other rules";
}

}  // namespace
}  // namespace kivo
