#include "eventstore/eds/eds_event_query.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "eventstore/eds/answer_watch.h"
#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/eds_sources.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/source_mapping.h"
#include "eventstore/event_order.h"
#include "eventstore/event_window.h"
#include "eventstore/ical/libical.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/recurrence/zones.h"

namespace kivo {
namespace {

// How many calendars are read at once, each with a client and two
// searches of its own.
constexpr size_t kMostCalendarsAtOnce = 8;

icalcomponent* nativeOf(ICalComponent* component) {
  return static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
}

// The requests made for one calendar: each carries the calendar's
// cancellable and is timed by the watch.
struct CalendarCalls {
  AnswerWatch& watch;
  size_t index;
  GCancellable* cancellable() const { return watch.cancellable(index); }
};

Status search(ECalClient* client, const std::string& query, GObjectList& found, const CalendarCalls& calls) {
  AnswerWatch::Request request(calls.watch, calls.index);
  OwnedError error;
  if (e_cal_client_get_object_list_sync(client, query.c_str(), found.out(), calls.cancellable(), error.out())) {
    return Status::ok();
  }
  return Status::ioError(error ? error.get()->message : "unknown error");
}

bool isPartOfSeries(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY) ||
         icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) ||
         icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
}

// The TZIDs that the components name and the system's tzdata does not know.
std::set<std::string> unknownZoneNames(const std::vector<icalcomponent*>& events) {
  std::set<std::string> names;
  for (icalcomponent* event : events) {
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); property;
         property = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
      icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
      if (!tzid) continue;
      const char* name = icalparameter_get_tzid(tzid);
      if (name && !systemZoneForTzid(name)) names.insert(name);
    }
  }
  return names;
}

// A VCALENDAR holding the calendar's own definitions of the zones the
// system lacks, for the expansion to find them by name.
icalcomponent* calendarZones(ECalClient* client, const std::set<std::string>& names, const CalendarCalls& calls) {
  icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
  for (const std::string& name : names) {
    // The client looks a name up among the system's zone files first: a
    // name that could lead out of their directory stays unknown, and the
    // expansion reads its times as local ones.
    if (!zoneNameStaysInZoneDirectory(name)) continue;
    ICalTimezone* zone = nullptr;  // owned by the client
    OwnedError error;
    AnswerWatch::Request request(calls.watch, calls.index);
    if (!e_cal_client_get_timezone_sync(client, name.c_str(), &zone, calls.cancellable(), error.out()) || !zone) {
      continue;  // the expansion names the events whose zone stays unknown
    }
    GObjectPtr<ICalComponent> definition(i_cal_timezone_get_component(zone));
    if (definition) icalcomponent_add_component(calendar, icalcomponent_new_clone(nativeOf(definition.get())));
  }
  return calendar;
}

// "5", "0.5": a limit in seconds as a person writes it.
std::string secondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// What one calendar gave: its occurrences, and the lines naming what could
// not be read, kept to be reported in the calendars' order.
struct CalendarRead {
  std::vector<Event> events;
  std::vector<std::string> problems;
};

// The occurrences of one calendar's events in the window. Runs on a thread
// of its own, with a client of its own.
CalendarRead calendarEvents(const EdsEventQueryContext& context, const EdsCalendar& calendar,
                            const EventWindow& window, QueryBudget& budget, const CalendarCalls& calls) {
  CalendarRead read;
  const std::string named = "calendar \"" + calendar.title + "\" (" + calendar.uid + ")";
  auto fail = [&](const Status& why) {
    read.problems.push_back("cannot read the calendar \"" + calendar.title + "\" (" + calendar.uid + "): " +
                            why.message());
    return std::move(read);
  };
  GError* error = nullptr;
  GObjectPtr<EClient> connected;
  {
    AnswerWatch::Request request(calls.watch, calls.index);
    connected = connectCalendarClient(calendar.source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, &error,
                                      calls.cancellable());
  }
  if (!connected) return fail(statusOf(error, "cannot connect"));
  ECalClient* client = E_CAL_CLIENT(connected.get());
  if (context.defaultZone) e_cal_client_set_default_timezone(client, context.defaultZone);

  // Two searches, side by side: what the service finds in the (widened)
  // window outside any series, and every part of every series whatever
  // range the service thinks it covers, since the end of a series that EDS
  // computes for its own index can miss occurrences the rule gives (a
  // monthly rule that skips a month it has no such day in). One expression
  // joining both costs the service more than the two apart, and the window
  // search leaves the series out so that none comes twice.
  GObjectList inWindow, series;
  Status seriesRead = Status::ok();
  std::thread seriesSearch([&] { seriesRead = search(client, everySeriesQuery(), series, calls); });
  Status windowRead = search(client, widenedTimeRangeQuery(window.start, window.end, true), inWindow, calls);
  seriesSearch.join();
  if (!windowRead.isOk()) return fail(windowRead.within("search failed"));
  if (!seriesRead.isOk()) return fail(seriesRead.within("search failed"));

  // The window's search gives the events outside any series; the series'
  // search gives each series whole (it matches exactly the components
  // with a rule, dates or a RECURRENCE-ID). Each part is taken from one of
  // them only, whatever the other returned.
  std::vector<icalcomponent*> events;
  std::set<std::string> plainUids;
  for (GSList* item = inWindow.get(); item; item = item->next) {
    icalcomponent* event = nativeOf(I_CAL_COMPONENT(item->data));
    if (icalcomponent_isa(event) != ICAL_VEVENT_COMPONENT || isPartOfSeries(event)) continue;
    events.push_back(event);
    if (const char* uid = icalcomponent_get_uid(event)) plainUids.insert(uid);
  }
  std::map<std::string, std::vector<icalcomponent*>> byUid;
  std::vector<std::string> uidOrder;
  for (GSList* item = series.get(); item; item = item->next) {
    icalcomponent* event = nativeOf(I_CAL_COMPONENT(item->data));
    if (icalcomponent_isa(event) != ICAL_VEVENT_COMPONENT || !isPartOfSeries(event)) continue;
    const char* uid = icalcomponent_get_uid(event);
    if (!uid) {
      events.push_back(event);
      continue;
    }
    auto [entry, added] = byUid.try_emplace(uid);
    if (added) uidOrder.push_back(uid);
    entry->second.push_back(event);
  }

  // A master alone whose rule gives nothing in the window is left out, and
  // so are the problems its expansion meets; one that gives occurrences
  // keeps them, with its problems, from this one expansion. Every other
  // series is expanded below with the calendar's zones.
  ExpansionLimits limits;
  limits.budget = &budget;
  auto report = [&](const std::string& problem) { read.problems.push_back(named + ": " + problem); };
  std::vector<Occurrence> occurrences;
  std::vector<GObjectPtr<ECalComponent>> fetched;
  for (const std::string& uid : uidOrder) {
    std::vector<icalcomponent*>& parts = byUid[uid];
    const bool hasMaster = std::any_of(parts.begin(), parts.end(), [](icalcomponent* part) {
      return !icalcomponent_get_first_property(part, ICAL_RECURRENCEID_PROPERTY);
    });
    if (hasMaster && parts.size() == 1 && unknownZoneNames(parts).empty()) {
      std::vector<std::string> problems;
      std::vector<Occurrence> more = occurrencesOf(nullptr, parts, window.start, window.end, *context.local, limits,
                                                   [&](const std::string& problem) { problems.push_back(problem); });
      // (Unless the query's budget ran out in it: that is named once.)
      if (more.empty() && !budget.spent()) continue;
      for (const std::string& problem : problems) report(problem);
      occurrences.insert(occurrences.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      continue;
    }
    if (hasMaster || plainUids.count(uid)) {
      events.insert(events.end(), parts.begin(), parts.end());
      continue;
    }
    // Overrides whose master has neither rule nor dates and lies outside
    // the window: the master is asked for by its UID.
    GSList* whole = nullptr;
    OwnedError error;
    AnswerWatch::Request request(calls.watch, calls.index);
    if (!e_cal_client_get_objects_for_uid_sync(client, uid.c_str(), &whole, calls.cancellable(), error.out())) {
      read.problems.push_back(statusOf(error.release(), named + ": cannot read the event " + uid).message());
      continue;
    }
    for (GSList* item = whole; item; item = item->next) {
      fetched.emplace_back(E_CAL_COMPONENT(item->data));
      icalcomponent* event = nativeOf(e_cal_component_get_icalcomponent(fetched.back().get()));
      if (icalcomponent_isa(event) == ICAL_VEVENT_COMPONENT) events.push_back(event);
    }
    g_slist_free(whole);  // the references now belong to `fetched`
  }

  std::set<std::string> missingZones = unknownZoneNames(events);
  icalcomponent* zones = missingZones.empty() ? nullptr : calendarZones(client, missingZones, calls);
  std::vector<Occurrence> more =
      occurrencesOf(zones, events, window.start, window.end, *context.local, limits, report);
  occurrences.insert(occurrences.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  if (zones) icalcomponent_free(zones);

  auto shared = std::make_shared<const EventCalendar>(EventCalendar{calendar.title, calendar.color});
  read.events.reserve(occurrences.size());
  for (Occurrence& occurrence : occurrences) {
    read.events.push_back(
        Event{std::move(occurrence.title), occurrence.start, occurrence.end, occurrence.allDay, shared});
  }
  return read;
}

}  // namespace

std::vector<Event> queryEdsEvents(const EdsEventQueryContext& context, Instant start, Instant end) {
  EventWindow window = eventWindow(start, end);
  if (window.shortened) {
    context.report(shortenedWindowMessage(start, end));
  }
  std::vector<Event> events;
  if (!(window.start < window.end)) return events;
  // The calendars are read side by side, up to kMostCalendarsAtOnce at a
  // time: most of the time is spent waiting for the service, which serves
  // them side by side; the bound keeps a desktop with many calendars from
  // starting a thread and a client for each at once.
  std::vector<EdsCalendar> calendars = enabledCalendars(context.registry);
  std::vector<CalendarRead> reads(calendars.size());
  std::atomic<size_t> next{0};
  QueryBudget budget;
  AnswerWatch watch(calendars.size(), context.answerLimit);
  std::vector<std::thread> readers;
  const size_t readerCount = std::min(calendars.size(), kMostCalendarsAtOnce);
  for (size_t r = 0; r < readerCount; ++r) {
    readers.emplace_back([&] {
      for (size_t i = next++; i < calendars.size(); i = next++) {
        reads[i] = calendarEvents(context, calendars[i], window, budget, CalendarCalls{watch, i});
        watch.finished(i);
      }
    });
  }
  watch.watch();
  for (std::thread& reader : readers) reader.join();
  for (size_t i = 0; i < calendars.size(); ++i) {
    CalendarRead& read = reads[i];
    if (watch.cutOff(i)) {
      // What it read before the cut is incomplete, and its problems are
      // the cancellation's.
      context.report("the calendar \"" + calendars[i].title + "\" (" + calendars[i].uid + ") did not answer within " +
                     secondsText(context.answerLimit) + " seconds; its events are left out");
      continue;
    }
    for (const std::string& problem : read.problems) context.report(problem);
    events.insert(events.end(), std::make_move_iterator(read.events.begin()),
                  std::make_move_iterator(read.events.end()));
  }
  // Events alike in start, end, title and calendar keep the order in which
  // they were read.
  sortEvents(events);
  return events;
}

}  // namespace kivo
