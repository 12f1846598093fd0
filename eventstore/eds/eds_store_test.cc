/*
 * Runs the store against the source registry of a private session. The tests create sources and
 * import calendar texts through the suite's own registry connection, then open a store and read
 * the same data back through its public interface. Expected events come both from the project's
 * own expansion of the same texts and from spans worked out by hand. Sources must be created,
 * filled and committed before the store reads them.
 */
#include "eventstore/eds/eds_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "eventstore/access.h"
#include "eventstore/eds/eds_headers.h"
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

// One private session for the suite (a process of its own per test).
class EdsStoreTest : public edstest::SessionSuite {
 protected:
  // Opens a store and waits up to 30 seconds for access, so the tests can read at once. The spans
  // written by hand below hold only where the system's zone agrees with Berlin, as `localTime` is
  // the system's. A `problems` vector must outlive the store, which keeps a pointer to it in its
  // report function; with null the lines are dropped.
  std::unique_ptr<EventStore> openStore(std::vector<std::string>* problems = nullptr) {
    EdsStoreOptions options;
    options.localZoneName = "Europe/Berlin";
    options.localTime = systemLocalTime();
    options.report = [problems](const std::string& line) {
      if (problems) problems->push_back(line);
    };
    std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
    EXPECT_EQ(awaitAccess(*store, EntityType::Event, std::chrono::seconds(30)), AccessOutcome::Granted);
    return store;
  }

  // An empty UID means that the source could not be created, and `error` then says why.
  static std::string newSource(const char* extension, const std::string& title, const std::string& color) {
    std::string error;
    std::string uid = edstest::createLocalSource(registry_, extension, title, color, error);
    EXPECT_FALSE(uid.empty()) << error;
    return uid;
  }
};

// `lines` must end with a newline, because END:VEVENT follows it directly.
std::string event(const std::string& uid, const std::string& title, const std::string& lines) {
  return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20261201T090000Z\nSUMMARY:" + title + "\n" + lines + "END:VEVENT\n";
}

// A zone the system's tzdata does not have: only the calendar defines it.
const char* kPrivateZone =
    "BEGIN:VTIMEZONE\nTZID:Kivo/Plus Five\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0500\n"
    "TZOFFSETTO:+0500\nTZNAME:P5\nEND:STANDARD\nEND:VTIMEZONE\n";

// Writes each event as one comparable line, such as "2026-12-10T03:00:00Z/2026-12-10T04:00:00Z
// Private zone @Work". Start and end must be set, as they are read unchecked; a missing title or
// calendar becomes empty text.
std::vector<std::string> spansOf(const std::vector<Event>& events) {
  std::vector<std::string> spans;
  for (const Event& e : events) {
    spans.push_back(isoText(*e.start) + "/" + isoText(*e.end) + (e.allDay ? " all-day" : "") + " " +
                    e.title.value_or("") + " @" + (e.calendar && e.calendar->title ? *e.calendar->title : ""));
  }
  return spans;
}

// The window is December 2026 in UTC; Berlin is UTC+1 then.
TEST_F(EdsStoreTest, ExpandsEveryEnabledCalendarsEventsAsTheProjectsOwnCodeDoes) {
  // Each text is one series with its own UID. The weekly one keeps its moved instances beside the
  // master, as their RECURRENCE-ID values mean nothing without it.
  const std::vector<std::string> texts = {
      calendarText(event("single", "Single", "DTSTART:20261203T100000Z\nDTEND:20261203T110000Z\n")),
      // Weekly on Mondays from 30 Nov: the 7th moved out of the window, the
      // 14th removed, the 21st moved within it.
      calendarText(event("weekly", "Weekly",
                         "DTSTART;TZID=Europe/Berlin:20261130T090000\nDTEND;TZID=Europe/Berlin:20261130T100000\n"
                         "RRULE:FREQ=WEEKLY;COUNT=6\nEXDATE;TZID=Europe/Berlin:20261214T090000\n") +
                   event("weekly", "Weekly moved away",
                         "RECURRENCE-ID;TZID=Europe/Berlin:20261207T090000\n"
                         "DTSTART;TZID=Europe/Berlin:20270203T090000\nDTEND;TZID=Europe/Berlin:20270203T100000\n") +
                   event("weekly", "Weekly moved",
                         "RECURRENCE-ID;TZID=Europe/Berlin:20261221T090000\n"
                         "DTSTART;TZID=Europe/Berlin:20261222T150000\nDTEND;TZID=Europe/Berlin:20261222T160000\n")),
      // All day on the window's first day, read in the user's zone.
      calendarText(event("allday", "All day", "DTSTART;VALUE=DATE:20261201\nDTEND;VALUE=DATE:20261202\n")),
      // Floating, at local half past midnight: before the window in UTC
      // terms, and in it.
      calendarText(event("floating", "Floating", "DTSTART:20261201T003000\nDTEND:20261201T013000\n")),
      // Ends exactly when the window starts: outside it.
      calendarText(event("before", "Before", "DTSTART:20261130T220000Z\nDTEND:20261201T000000Z\n")),
      calendarText(std::string(kPrivateZone) +
                   event("private-zone", "Private zone",
                         "DTSTART;TZID=Kivo/Plus Five:20261210T080000\nDTEND;TZID=Kivo/Plus Five:20261210T090000\n")),
      // Daily from long before the window, one occurrence on its last day.
      calendarText(event("old-daily", "Old daily",
                         "DTSTART;TZID=America/New_York:20200101T180000\nDTEND;TZID=America/New_York:20200101T183000\n"
                         "RRULE:FREQ=DAILY;UNTIL=20261231T230000Z\n")),
      // On the 31st of each month for three occurrences: 31 Aug, 31 Oct,
      // 31 Dec. The end EDS computes for its own index falls short of it.
      calendarText(event("month-ends", "Month ends",
                         "DTSTART:20260831T100000Z\nDTEND:20260831T110000Z\nRRULE:FREQ=MONTHLY;COUNT=3\n")),
      calendarText(event("later", "Later", "DTSTART:20270110T100000Z\nDTEND:20270110T110000Z\n")),
  };
  const std::string work = newSource(E_SOURCE_EXTENSION_CALENDAR, "Work", "#ff8000");
  std::string error;
  ASSERT_TRUE(edstest::importCalendarTexts(registry_, work, texts, error)) << error;
  // A disabled calendar is not read.
  const std::string hidden = newSource(E_SOURCE_EXTENSION_CALENDAR, "Hidden", "");
  // The event goes in while the source is still enabled, so there is something the store could
  // wrongly return. It has the same times as "Single" and would land in the middle of the results.
  ASSERT_TRUE(edstest::importCalendarTexts(
      registry_, hidden, {calendarText(event("hidden", "Hidden", "DTSTART:20261203T100000Z\nDTEND:20261203T110000Z\n"))},
      error))
      << error;
  {
    ESource* source = e_source_registry_ref_source(registry_, hidden.c_str());
    e_source_set_enabled(source, FALSE);
    // Disabling changes only this process's object until the commit sends it to the registry
    // service. The store is opened afterwards and connects to a registry that already has the
    // change.
    ASSERT_TRUE(e_source_registry_commit_source_sync(registry_, source, nullptr, nullptr));
    g_object_unref(source);
  }

  // Declared before the store, so it is destroyed after it: the store may report until its end.
  std::vector<std::string> problems;
  std::unique_ptr<EventStore> store = openStore(&problems);
  Result<std::vector<Event>> events = store->events(utc("2026-12-01T00:00:00Z"), utc("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(events.isOk()) << events.status().message();

  // What the same texts give through the expansion the vdir store uses.
  std::unique_ptr<LocalTime> local = systemLocalTime();
  std::vector<std::string> expected;
  std::vector<Occurrence> all;
  for (const std::string& text : texts) {
    // Each text is expanded alone with the same window and the user's zone, and its problem lines
    // are dropped.
    std::vector<Occurrence> more = occurrencesInText(text, utc("2026-12-01T00:00:00Z"), utc("2027-01-01T00:00:00Z"),
                                                     *local, {}, [](const std::string&) {});
    all.insert(all.end(), more.begin(), more.end());
  }
  std::sort(all.begin(), all.end(), [](const Occurrence& a, const Occurrence& b) {
    // The lists are compared element by element below, so the store has to return its events in
    // this order of start, end and title without any sorting here.
    return std::tie(a.start, a.end, a.title) < std::tie(b.start, b.end, b.title);
  });
  for (const Occurrence& o : all) {
    // The calendar name is fixed to "Work", so an event from another calendar would break the
    // equality.
    expected.push_back(isoText(o.start) + "/" + isoText(o.end) + (o.allDay ? " all-day" : "") + " " +
                       o.title.value_or("") + " @Work");
  }
  const std::vector<std::string> spans = spansOf(events.value());
  EXPECT_EQ(spans, expected);

  // And by hand, the cases that a narrow or unwidened read would lose.
  auto has = [&](const std::string& span) { return std::find(spans.begin(), spans.end(), span) != spans.end(); };
  // Midnight of 1 December in Berlin is 23:00 UTC the day before. The end is one second short of
  // the next midnight, hence 22:59:59.
  EXPECT_TRUE(has("2026-11-30T23:00:00Z/2026-12-01T22:59:59Z all-day All day @Work"));
  // Half past midnight in Berlin is 23:30 UTC on 30 November; the event runs to 00:30 UTC and so
  // reaches 30 minutes into the window.
  EXPECT_TRUE(has("2026-11-30T23:30:00Z/2026-12-01T00:30:00Z Floating @Work"));
  // 08:00 at five hours ahead of UTC is 03:00 UTC, which comes out right only if the calendar's
  // own VTIMEZONE is used.
  EXPECT_TRUE(has("2026-12-10T03:00:00Z/2026-12-10T04:00:00Z Private zone @Work"));
  EXPECT_TRUE(has("2026-12-22T14:00:00Z/2026-12-22T15:00:00Z Weekly moved @Work"));
  // 18:00 in New York is 23:00 UTC in winter, almost seven years after the series began.
  EXPECT_TRUE(has("2026-12-30T23:00:00Z/2026-12-30T23:30:00Z Old daily @Work"));
  // September and November have no 31st and do not use up the count, so the third occurrence is in
  // December.
  EXPECT_TRUE(has("2026-12-31T10:00:00Z/2026-12-31T11:00:00Z Month ends @Work"));
  // The 09:00 Berlin slot is 08:00 UTC. The instance moved to 3 February must not leave its old
  // slot filled.
  EXPECT_FALSE(has("2026-12-07T08:00:00Z/2026-12-07T09:00:00Z Weekly @Work")) << "moved out of the window";
  EXPECT_FALSE(has("2026-12-14T08:00:00Z/2026-12-14T09:00:00Z Weekly @Work")) << "excluded";
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const std::string& s) { return s.find("Hidden") != s.npos; }),
            0);
  // The space before and the " @" after keep "Weekly moved @Work" out of the count. COUNT=6 also
  // gives 4 January, which is past the window.
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const std::string& s) { return s.find(" Weekly @") != s.npos; }),
            1);  // 30 Nov is outside, 7 and 21 Dec moved, 14 Dec excluded: 28 Dec
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();

  // Stops the test here if nothing was read, since front() below needs an element.
  ASSERT_FALSE(events.value().empty());
  const EventCalendar& calendar = *events.value().front().calendar;
  EXPECT_EQ(calendar.title, "Work");
  // "#ff8000" splits into ff = 255, 80 = 128 and 00 = 0, each divided by 255; a fourth component
  // of 1.0 follows.
  EXPECT_EQ(calendar.colorComponents, (std::vector<double>{1.0, 128 / 255.0, 0.0, 1.0}));
}

TEST_F(EdsStoreTest, AnEmptyOrReversedWindowHoldsNothing) {
  const std::string uid = newSource(E_SOURCE_EXTENSION_CALENDAR, "Small", "#000000");
  std::string error;
  ASSERT_TRUE(edstest::importCalendarTexts(
      registry_, uid, {calendarText(event("one", "One", "DTSTART:20261203T100000Z\nDTEND:20261203T110000Z\n"))},
      error))
      << error;
  std::unique_ptr<EventStore> store = openStore();
  // The first window is reversed around the event on 3 December, so swapping its ends would
  // wrongly find it. The second has no length but lies inside the event: a plain overlap test,
  // 10:00 before 10:30 and 11:00 after 10:30, would count it.
  for (auto [start, end] : {std::pair{"2026-12-04T00:00:00Z", "2026-12-01T00:00:00Z"},
                            std::pair{"2026-12-03T10:30:00Z", "2026-12-03T10:30:00Z"}}) {
    Result<std::vector<Event>> events = store->events(utc(start), utc(end));
    ASSERT_TRUE(events.isOk());
    EXPECT_TRUE(events.value().empty()) << start << " " << end;
  }
}

TEST_F(EdsStoreTest, TaskListsAccountsAndTheDefaultListComeFromTheRegistry) {
  const std::string errands = newSource(E_SOURCE_EXTENSION_TASK_LIST, "Errands", "");
  std::unique_ptr<EventStore> store = openStore();
  std::vector<ReminderList> lists = store->reminderLists();
  // Returns the end iterator for an unknown UID, so each use is guarded by an ASSERT before the
  // result is dereferenced.
  auto named = [&](const std::string& uid) {
    return std::find_if(lists.begin(), lists.end(), [&](const ReminderList& l) { return l.identifier == uid; });
  };
  ASSERT_NE(named(errands), lists.end());
  EXPECT_EQ(named(errands)->title, "Errands");
  EXPECT_EQ(named(errands)->accountIdentifier, "local-stub");
  // This list is not made by the test; the service brings it along.
  ASSERT_NE(named("system-task-list"), lists.end());

  std::vector<Account> accounts = store->accounts();
  // Accounts are the distinct parents of the lists, so several lists under "local-stub" still give
  // one account.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].identifier, "local-stub");
  EXPECT_EQ(accounts[0].type, AccountType::Local);

  ASSERT_TRUE(store->defaultListForNewReminders());
  EXPECT_EQ(store->defaultListForNewReminders()->identifier, "system-task-list");
  // The default lives in the desktop's settings (dconf), not in the sources.
  ESource* source = e_source_registry_ref_source(registry_, errands.c_str());
  // Set through the suite's registry object, not through the store, to show that the store follows
  // a change made elsewhere.
  e_source_registry_set_default_task_list(registry_, source);
  g_object_unref(source);
  // Waits until the write above is done, so the next read cannot overtake it.
  g_settings_sync();
  // The store asks its registry on each call and keeps no default of its own, so no new access
  // request is needed to see the change.
  ASSERT_TRUE(store->defaultListForNewReminders());
  EXPECT_EQ(store->defaultListForNewReminders()->identifier, errands);
}

TEST_F(EdsStoreTest, AccessToRemindersIsGrantedOnceTheRegistryAnswers) {
  std::vector<std::string> problems;
  EdsStoreOptions options;
  options.report = [&](const std::string& line) { problems.push_back(line); };
  // No zone is given here, so the store takes the system's zone and name.
  std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
  EXPECT_EQ(awaitAccess(*store, EntityType::Reminder, std::chrono::seconds(30)), AccessOutcome::Granted);
  // Destroying the store joins its access thread, so nothing can add to `problems` while it is
  // checked.
  store.reset();
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace kivo
