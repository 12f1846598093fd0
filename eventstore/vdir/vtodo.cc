/*
 * Translates between iCalendar text holding a VTODO and plain reminder fields. Reading parses a
 * reduced copy of the text for the fields but takes each alarm's storeData from the full text.
 * Writing compares the wanted reminder with the fields as read and replaces what differs, so the
 * rest of a parsed file is carried through an update. New and updated files share applyFields(),
 * which edits a libical tree in place; on an error the tree may be half changed, and the renderers
 * drop it without serialising. prepareLibical() sets up libical's process-wide state and belongs
 * before parsing on several threads.
 */
#include "eventstore/vdir/vtodo.h"

#include <libical/ical.h>

#include <strings.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kivo {
namespace {

// Freeing a component frees its children too, so a ComponentPtr holds a root. Pointers from
// findTodo() are borrowed from that root and die with it.
struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

constexpr const char* kProductId = "-//kivo//kivo-reminders//EN";

icaltimezone* utc() { return icaltimezone_get_utc_timezone(); }

// System zones are looked up once per name: libical's builtin table walks
// tzdata, and the answer never changes during a run. Never destroyed, so a
// fetch thread still running while the process exits finds it intact.
icaltimezone* systemZone(const std::string& name) {
  static auto* mutex = new std::mutex;
  static auto* cache = new std::unordered_map<std::string, icaltimezone*>;
  std::lock_guard lock(*mutex);
  auto found = cache->find(name);
  if (found != cache->end()) return found->second;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  // A name that libical doesn't know is cached as null as well, so repeated misses cost one table
  // lookup.
  cache->emplace(name, zone);
  return zone;
}

std::string serialize(icalcomponent* component) {
  // The _r variant returns a heap buffer that the caller owns, hence the free() below; a null
  // result becomes an empty string.
  char* text = icalcomponent_as_ical_string_r(component);
  std::string result = text ? text : "";
  free(text);
  return result;
}

// The reminder's VTODO: the first one without RECURRENCE-ID, else the first.
icalcomponent* findTodo(icalcomponent* root) {
  std::vector<icalcomponent*> calendars;
  icalcomponent_kind kind = icalcomponent_isa(root);
  if (kind == ICAL_VTODO_COMPONENT) return root;
  if (kind == ICAL_VCALENDAR_COMPONENT) calendars.push_back(root);
  // libical wraps the input in an XROOT when it holds several top-level components, so each
  // calendar in it has to be searched.
  if (kind == ICAL_XROOT_COMPONENT) {
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
      calendars.push_back(c);
    }
  }
  icalcomponent* first = nullptr;
  for (icalcomponent* calendar : calendars) {
    for (icalcomponent* todo = icalcomponent_get_first_component(calendar, ICAL_VTODO_COMPONENT); todo;
         todo = icalcomponent_get_next_component(calendar, ICAL_VTODO_COMPONENT)) {
      // RECURRENCE-ID marks an override of a single occurrence. If an override comes first and the
      // main VTODO follows, even in a later calendar, the main one is returned.
      if (!icalcomponent_get_first_property(todo, ICAL_RECURRENCEID_PROPERTY)) return todo;
      if (!first) first = todo;
    }
  }
  return first;
}

std::optional<std::string> textProperty(icalcomponent* component, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(component, kind);
  if (!property) return std::nullopt;
  const char* text = icalvalue_get_text(icalproperty_get_value(property));
  if (!text) return std::nullopt;
  return std::string(text);
}

// Any one of the three signs is enough: STATUS:NEEDS-ACTION together with PERCENT-COMPLETE:100
// still counts as completed.
bool isCompleted(icalcomponent* todo) {
  if (icalproperty* status = icalcomponent_get_first_property(todo, ICAL_STATUS_PROPERTY)) {
    if (icalproperty_get_status(status) == ICAL_STATUS_COMPLETED) return true;
  }
  if (icalcomponent_get_first_property(todo, ICAL_COMPLETED_PROPERTY)) return true;
  if (icalproperty* percent = icalcomponent_get_first_property(todo, ICAL_PERCENTCOMPLETE_PROPERTY)) {
    if (icalproperty_get_percentcomplete(percent) >= 100) return true;
  }
  return false;
}

// The calendar that holds the VTODO, for its VTIMEZONEs.
icalcomponent* calendarOf(icalcomponent* todo) {
  icalcomponent* parent = icalcomponent_get_parent(todo);
  // A bare VTODO without a calendar stands in for its own parent; setDue() compares the two to see
  // whether there is a calendar to put a VTIMEZONE in.
  return parent ? parent : todo;
}

// A date-only value leaves hour, minute and second unset, which is how setDue() recognises it
// again. Without withSecond a zero second is left out: 09:30:00 gives hour 9 and minute 30 only,
// while 09:30:15 also gives second 15.
DateComponents componentsOf(const icaltimetype& time, bool withSecond) {
  DateComponents result;
  result.year = time.year;
  result.month = time.month;
  result.day = time.day;
  if (time.is_date) return result;
  result.hour = time.hour;
  result.minute = time.minute;
  if (withSecond || time.second != 0) result.second = time.second;
  return result;
}

std::optional<DateComponents> readDue(icalcomponent* todo) {
  icalproperty* property = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY);
  if (!property) return std::nullopt;
  icaltimetype time = icalproperty_get_due(property);
  // A due date that is empty or not valid reads as no due date at all.
  if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return std::nullopt;
  if (time.is_date) return componentsOf(time, false);
  if (icaltime_is_utc(time)) {
    DateComponents result = componentsOf(time, true);
    result.timeZone = "UTC";
    return result;
  }
  icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* name = tzid ? icalparameter_get_tzid(tzid) : nullptr;
  if (!name || !*name) return componentsOf(time, false);  // floating
  // A zone known to the system wins over a definition of the same name in the file, and the wall
  // time and name are kept as written.
  if (systemZone(name)) {
    DateComponents result = componentsOf(time, true);
    result.timeZone = name;
    return result;
  }
  // A zone only this file defines: its instant, in UTC.
  if (icaltimezone* zone = icalcomponent_get_timezone(calendarOf(todo), name)) {
    // Setting the zone only labels the wall time; the conversion then shifts it. With a zone two
    // hours ahead of UTC, 10:00 becomes 08:00 UTC.
    icaltimetype inUtc = icaltime_convert_to_zone(icaltime_set_timezone(&time, zone), utc());
    DateComponents result = componentsOf(inUtc, true);
    result.timeZone = "UTC";
    return result;
  }
  // No definition anywhere: wall time and name are passed on untouched. setDue() would refuse this
  // name, but applyFields() calls it only when the due date has changed.
  DateComponents result = componentsOf(time, true);
  result.timeZone = name;
  return result;
}

std::optional<Instant> absoluteTrigger(icalcomponent* alarm) {
  icalproperty* property = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
  if (!property) return std::nullopt;
  icaltriggertype trigger = icalproperty_get_trigger(property);
  // A trigger relative to the reminder, such as 15 minutes before, carries a duration and a null
  // time, so it has no absolute date.
  if (icaltime_is_null_time(trigger.time)) return std::nullopt;
  icaltimezone* zone = trigger.time.zone ? const_cast<icaltimezone*>(trigger.time.zone) : utc();
  return Instant(Seconds(static_cast<double>(icaltime_as_timet_with_zone(trigger.time, zone))));
}

// Compares the whole line without regard to case. The sizes are checked first because string views
// aren't null-terminated. Trailing spaces prevent a match; readAlarms() then sees counts that
// differ and falls back to a full parse.
bool isLine(std::string_view line, std::string_view expected) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size() == expected.size() && ::strncasecmp(line.data(), expected.data(), line.size()) == 0;
}

// The text of every VALARM block in the file and the number of VTODOs, found
// by lines; cheaper than having libical serialise each alarm again.
struct AlarmBlocks {
  // Views into the text given to findAlarmBlocks(), which must outlive them.
  std::vector<std::string_view> blocks;
  int todos = 0;
};

AlarmBlocks findAlarmBlocks(std::string_view text) {
  AlarmBlocks found;
  // npos means that no alarm is open, so a stray END:VALARM is ignored.
  size_t blockStart = std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (isLine(line, "BEGIN:VTODO")) ++found.todos;
    if (isLine(line, "BEGIN:VALARM")) blockStart = at;
    if (isLine(line, "END:VALARM") && blockStart != std::string_view::npos) {
      // The block runs through the END line and its line break: "BEGIN:VALARM\r\nEND:VALARM\r\n"
      // gives one block of 14 + 12 = 26 bytes.
      found.blocks.push_back(text.substr(blockStart, next - blockStart));
      blockStart = std::string_view::npos;
    }
    at = next;
  }
  return found;
}

bool nameIs(std::string_view name, std::initializer_list<std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    if (name.size() == candidate.size() && ::strncasecmp(name.data(), candidate.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The part of a file that readTodo() looks at: every BEGIN and END line, the
// VTODO properties it reads, the VALARM triggers, and everything inside other
// components (VTIMEZONE definitions among them). Stamps, versions and the
// like are many of a small file's lines, and libical's parse costs by line.
std::string readableSubset(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  // Stack of the open components' names, as views into text. The innermost one decides which
  // properties are kept.
  std::vector<std::string_view> components;
  size_t at = 0;
  while (at < text.size()) {
    // One logical line: a line and the folded lines that continue it.
    size_t end = at;
    // A line starting with a space or tab continues the one before. Both are kept or dropped
    // together; otherwise the tail of a dropped property would be joined to the last kept line.
    do {
      end = text.find('\n', end);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
    std::string_view line = text.substr(at, end - at);
    at = end;
    // Parameters are cut off as well as the value, so "DUE;TZID=X:..." gives "DUE". Without a
    // delimiter the name is the whole line.
    std::string_view name = line.substr(0, line.find_first_of(";:"));
    bool keep;
    if (nameIs(name, {"BEGIN", "END"})) {
      // The min() covers a text that ends in a bare "END": name and line are both 3 long, and
      // substr(4) would throw, while substr(3) gives an empty value.
      std::string_view value = line.substr(std::min(line.size(), name.size() + 1));
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      if (nameIs(name, {"BEGIN"})) {
        components.push_back(value);
      } else if (!components.empty()) {
        components.pop_back();
      }
      keep = true;
    } else if (components.empty()) {
      keep = true;
    } else if (nameIs(components.back(), {"VTODO"})) {
      // Must list every VTODO property that findTodo(), readTodo() and their helpers look up. A
      // property read there but absent here would always appear to be missing from the file.
      keep = nameIs(name, {"UID", "SUMMARY", "DESCRIPTION", "DUE", "STATUS", "COMPLETED", "PERCENT-COMPLETE",
                           "RECURRENCE-ID"});
    } else if (nameIs(components.back(), {"VALARM"})) {
      // The trigger is all absoluteTrigger() needs; the alarm's other properties reach the caller
      // through storeData, taken from the full text.
      keep = nameIs(name, {"TRIGGER"});
    } else {
      // Drops the calendar's own properties but keeps those of a VTIMEZONE and of its nested
      // parts, which readDue() needs to convert a zone defined in the file.
      keep = !nameIs(components.back(), {"VCALENDAR"});
    }
    if (keep) kept.append(line);
  }
  return kept;
}

std::vector<Alarm> readAlarms(icalcomponent* todo, std::string_view text) {
  std::vector<icalcomponent*> components;
  for (icalcomponent* alarm = icalcomponent_get_first_component(todo, ICAL_VALARM_COMPONENT); alarm;
       alarm = icalcomponent_get_next_component(todo, ICAL_VALARM_COMPONENT)) {
    components.push_back(alarm);
  }
  std::vector<Alarm> alarms;
  if (components.empty()) return alarms;
  // The file's own text of each alarm, when the file's alarms are plainly
  // this VTODO's; else libical's serialisation of the whole file's parse (the
  // components here come from readableSubset() and lack most properties).
  AlarmBlocks blocks = findAlarmBlocks(text);
  std::vector<std::string> texts;
  // Blocks and components are both in file order, so equal counts let them be paired by index. An
  // alarm in a VEVENT beside the VTODO makes the block count larger and leads to the full parse.
  if (blocks.todos == 1 && blocks.blocks.size() == components.size()) {
    for (std::string_view block : blocks.blocks) texts.emplace_back(block);
  } else {
    ComponentPtr full(icalparser_parse_string(std::string(text).c_str()));
    icalcomponent* fullTodo = full ? findTodo(full.get()) : nullptr;
    for (icalcomponent* alarm = fullTodo ? icalcomponent_get_first_component(fullTodo, ICAL_VALARM_COMPONENT) : nullptr;
         alarm; alarm = icalcomponent_get_next_component(fullTodo, ICAL_VALARM_COMPONENT)) {
      texts.push_back(serialize(alarm));
    }
    if (texts.size() != components.size()) return alarms;  // cannot happen: the same text parsed twice
  }
  // An alarm with a relative trigger gets no absolute date but still carries its text, so it can
  // be written back.
  for (size_t i = 0; i < components.size(); ++i) alarms.push_back({absoluteTrigger(components[i]), texts[i]});
  return alarms;
}

// Compares by position, so a changed order counts as a change. The date is checked beside the text
// because a caller can move an alarm while its storeData stays the same.
bool sameAlarms(const std::vector<Alarm>& read, const std::vector<Alarm>& now) {
  if (read.size() != now.size()) return false;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].storeData != now[i].storeData || read[i].absoluteDate != now[i].absoluteDate) return false;
  }
  return true;
}

icaltimetype utcTime(Instant instant) {
  // Fractions of a second are dropped downwards, also before 1970: 10.9 becomes 10 and -0.5
  // becomes -1, where a plain cast would give 0.
  auto seconds = static_cast<time_t>(std::floor(instant.time_since_epoch().count()));
  return icaltime_from_timet_with_zone(seconds, 0, utc());
}

// Removes every property of the kind from the component.
void removeAll(icalcomponent* component, icalproperty_kind kind) {
  // Starts again from the first property after each removal, since removing disturbs the
  // component's iterator. A removed property belongs to the caller and has to be freed.
  while (icalproperty* property = icalcomponent_get_first_property(component, kind)) {
    icalcomponent_remove_property(component, property);
    icalproperty_free(property);
  }
}

// Takes ownership of the property and leaves it as the only one of its kind. It must not already
// be attached to this component, or removeAll() would free it before it is added.
void setProperty(icalcomponent* component, icalproperty* property) {
  removeAll(component, icalproperty_isa(property));
  icalcomponent_add_property(component, property);
}

// No text removes the property, while an empty string still writes one with an empty value.
void setText(icalcomponent* todo, icalproperty_kind kind, const std::optional<std::string>& text) {
  removeAll(todo, kind);
  if (!text) return;
  icalproperty* property = icalproperty_new(kind);
  icalproperty_set_value(property, icalvalue_new_text(text->c_str()));
  icalcomponent_add_property(todo, property);
}

bool hasTimezone(icalcomponent* calendar, const std::string& tzid) {
  for (icalcomponent* zone = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); zone;
       zone = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
    icalproperty* property = icalcomponent_get_first_property(zone, ICAL_TZID_PROPERTY);
    if (property && tzid == icalproperty_get_tzid(property)) return true;
  }
  return false;
}

Status setDue(icalcomponent* todo, const std::optional<DateComponents>& due) {
  // The old due date goes before the new one is checked, so after an error the tree must not be
  // serialised.
  removeAll(todo, ICAL_DUE_PROPERTY);
  if (!due) return Status::ok();
  if (!due->year || !due->month || !due->day) return Status::error("a due date needs a year, a month and a day");
  icaltimetype time = icaltime_null_time();
  time.year = *due->year;
  time.month = *due->month;
  time.day = *due->day;
  // One time part is enough to make this a date with a time: hour 9 alone is written as 09:00:00.
  bool dateOnly = !due->hour && !due->minute && !due->second;
  if (dateOnly) {
    if (due->timeZone) return Status::error("a due date without a time cannot have a time zone");
    time.is_date = 1;
  } else {
    time.hour = due->hour.value_or(0);
    time.minute = due->minute.value_or(0);
    time.second = due->second.value_or(0);
  }
  // The month's range is tested before its length is looked up. 2023-02-29 is refused because 29 >
  // 28; second 60 is allowed for leap seconds.
  if (!icaltime_is_valid_time(time) || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > icaltime_days_in_month(time.month, time.year) || time.hour > 23 || time.minute > 59 ||
      time.second > 60 || time.hour < 0 || time.minute < 0 || time.second < 0) {
    return Status::error("the due date is not a valid date");
  }
  icalparameter* tzid = nullptr;
  if (due->timeZone && *due->timeZone == "UTC") {
    // UTC is written into the value itself, with a trailing Z and no TZID, and readDue() turns it
    // back into "UTC".
    time.zone = utc();
  } else if (due->timeZone) {
    icaltimezone* zone = systemZone(*due->timeZone);
    if (!zone) return Status::error("unknown time zone: " + *due->timeZone);
    // time.zone stays unset on this path, so the value is written as wall time and the TZID
    // parameter alone names the zone.
    tzid = icalparameter_new_tzid(due->timeZone->c_str());
    icalcomponent* calendar = calendarOf(todo);
    // Peers need the zone's definition in the file to read a TZID.
    if (calendar != todo && !hasTimezone(calendar, *due->timeZone)) {
      if (icalcomponent* definition = icaltimezone_get_component(zone)) {
        // The builtin definition belongs to libical's shared table, so the calendar gets a clone
        // that it can own and free.
        icalcomponent* copy = icalcomponent_new_clone(definition);
        // The builtin definition can carry a TZID in libical's own form; the copy needs exactly
        // the name that the DUE refers to, which is also what hasTimezone() looks for next time.
        setProperty(copy, icalproperty_new_tzid(due->timeZone->c_str()));
        icalcomponent_add_component(calendar, copy);
      }
    }
  }
  icalproperty* property = icalproperty_new_due(time);
  if (tzid) icalproperty_add_parameter(property, tzid);
  icalcomponent_add_property(todo, property);
  return Status::ok();
}

Status setAlarms(icalcomponent* todo, const Reminder& reminder) {
  // All new alarms are built before the old ones are touched, so a bad alarm leaves the VTODO's
  // alarms as they were. Until they are attached, the components belong to this list and discard()
  // frees them.
  std::vector<icalcomponent*> built;
  auto discard = [&] {
    for (icalcomponent* alarm : built) icalcomponent_free(alarm);
  };
  for (const Alarm& alarm : reminder.alarms) {
    icalcomponent* component = nullptr;
    if (!alarm.storeData.empty()) {
      component = icalcomponent_new_from_string(alarm.storeData.c_str());
      // The text must parse to exactly one VALARM; two alarms in a row would come back as an XROOT
      // and be refused.
      if (!component || icalcomponent_isa(component) != ICAL_VALARM_COMPONENT) {
        if (component) icalcomponent_free(component);
        discard();
        return Status::error("an alarm of the reminder was not read from this store");
      }
      // A kept alarm moved to a new instant is given that instant.
      if (alarm.absoluteDate && alarm.absoluteDate != absoluteTrigger(component)) {
        icaltriggertype trigger{};
        trigger.time = utcTime(*alarm.absoluteDate);
        setProperty(component, icalproperty_new_trigger(trigger));
      }
    } else {
      if (!alarm.absoluteDate) {
        discard();
        return Status::error("a new alarm needs an absolute date");
      }
      component = icalcomponent_new(ICAL_VALARM_COMPONENT);
      icalcomponent_add_property(component, icalproperty_new_action(ICAL_ACTION_DISPLAY));
      icaltriggertype trigger{};
      trigger.time = utcTime(*alarm.absoluteDate);
      icalcomponent_add_property(component, icalproperty_new_trigger(trigger));
      // RFC 5545 requires a description in a display alarm.
      std::string text = reminder.title && !reminder.title->empty() ? *reminder.title : "Reminder";
      icalcomponent_add_property(component, icalproperty_new_description(text.c_str()));
    }
    built.push_back(component);
  }
  while (icalcomponent* old = icalcomponent_get_first_component(todo, ICAL_VALARM_COMPONENT)) {
    icalcomponent_remove_component(todo, old);
    icalcomponent_free(old);
  }
  // Ownership passes to the VTODO here, so nothing in built may be freed afterwards.
  for (icalcomponent* alarm : built) icalcomponent_add_component(todo, alarm);
  return Status::ok();
}

// Writes the reminder's fields that differ from `asRead` into the VTODO.
Status applyFields(icalcomponent* todo, const TodoFields& asRead, const Reminder& reminder) {
  // Unchanged fields aren't rewritten, so their properties keep the parameters they had in the
  // file. For a new reminder asRead is empty, and every field that is set counts as changed.
  if (reminder.title != asRead.title) setText(todo, ICAL_SUMMARY_PROPERTY, reminder.title);
  if (reminder.notes != asRead.notes) setText(todo, ICAL_DESCRIPTION_PROPERTY, reminder.notes);
  if (reminder.dueDate != asRead.due) {
    Status status = setDue(todo, reminder.dueDate);
    if (!status.isOk()) return status;
  }
  if (!sameAlarms(asRead.alarms, reminder.alarms)) return setAlarms(todo, reminder);
  return Status::ok();
}

// libical doesn't fail on a line it can't parse but records it as an X-LIC-ERROR property, at any
// depth, so the whole tree is searched.
bool holdsParseErrors(icalcomponent* component) {
  if (icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY)) return true;
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    if (holdsParseErrors(child)) return true;
  }
  return false;
}

std::string serializeFile(icalcomponent* root) {
  // An XROOT is libical's wrapper and not part of the file, so its children are written without
  // it.
  if (icalcomponent_isa(root) != ICAL_XROOT_COMPONENT) return serialize(root);
  std::string text;  // several calendars in one file: written one after another
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
    text += serialize(c);
  }
  return text;
}

ComponentPtr parse(std::string_view text) {
  std::string terminated(text);  // libical wants a C string
  return ComponentPtr(icalparser_parse_string(terminated.c_str()));
}

}  // namespace

void prepareLibical() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Makes libical report an error to its caller instead of aborting the process on bad input.
    icalerror_set_errors_are_fatal(0);
    // libical fills its table of system zones on first use, without a lock;
    // the store parses on several threads, so the table is built here.
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
  });
}

std::optional<TodoFields> readTodo(const std::string& text) {
  ComponentPtr root(icalparser_parse_string(readableSubset(text).c_str()));
  if (!root) return std::nullopt;
  icalcomponent* todo = findTodo(root.get());
  if (!todo) return std::nullopt;
  TodoFields fields;
  if (const char* uid = icalcomponent_get_uid(todo); uid && *uid) fields.uid = uid;
  fields.title = textProperty(todo, ICAL_SUMMARY_PROPERTY);
  fields.notes = textProperty(todo, ICAL_DESCRIPTION_PROPERTY);
  fields.completed = isCompleted(todo);
  fields.due = readDue(todo);
  // Gets the original text rather than the subset, because storeData must keep the alarm
  // properties that the subset drops.
  fields.alarms = readAlarms(todo, text);
  return fields;
}

// True when applyFields() would have nothing to write. The uid and completed fields aren't
// compared, as applyFields() writes neither.
bool sameFields(const TodoFields& asRead, const Reminder& reminder) {
  return reminder.title == asRead.title && reminder.notes == asRead.notes && reminder.dueDate == asRead.due &&
         sameAlarms(asRead.alarms, reminder.alarms);
}

Result<std::string> renderNewTodo(const Reminder& reminder, const std::string& uid, std::time_t now) {
  ComponentPtr calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid(kProductId));
  icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
  // The VTODO must be in the calendar before applyFields() runs: setDue() finds the calendar
  // through the parent and adds the time zone's definition there. From here on the calendar owns
  // it.
  icalcomponent_add_component(calendar.get(), todo);
  icaltimetype stamp = icaltime_from_timet_with_zone(now, 0, utc());
  icalcomponent_add_property(todo, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(todo, icalproperty_new_dtstamp(stamp));
  icalcomponent_add_property(todo, icalproperty_new_created(stamp));
  icalcomponent_add_property(todo, icalproperty_new_lastmodified(stamp));
  Status status = applyFields(todo, TodoFields{}, reminder);
  if (!status.isOk()) return status;
  return serialize(calendar.get());
}

Result<std::string> renderUpdatedTodo(std::string_view originalText, const TodoFields& asRead,
                                      const Reminder& reminder, const std::string& uid, std::time_t now) {
  // Parses the full text, not readableSubset(), because whatever isn't in this tree would be
  // missing from the rewritten file.
  ComponentPtr root = parse(originalText);
  icalcomponent* todo = root ? findTodo(root.get()) : nullptr;
  if (!todo) return Status::error("the reminder's file no longer holds a reminder");
  // readTodo() makes no such check, so a file can be readable and still be refused here.
  if (holdsParseErrors(root.get())) {
    return Status::error("the reminder's file holds content that could not be read, and writing it would lose it");
  }
  Status status = applyFields(todo, asRead, reminder);
  if (!status.isOk()) return status;
  // A UID already in the file is kept; the argument only fills a gap.
  if (!icalcomponent_get_first_property(todo, ICAL_UID_PROPERTY)) {
    icalcomponent_add_property(todo, icalproperty_new_uid(uid.c_str()));
  }
  icaltimetype stamp = icaltime_from_timet_with_zone(now, 0, utc());
  setProperty(todo, icalproperty_new_dtstamp(stamp));
  setProperty(todo, icalproperty_new_lastmodified(stamp));
  // SEQUENCE is raised, say from 3 to 4, when the file has one, and isn't added otherwise.
  if (icalproperty* sequence = icalcomponent_get_first_property(todo, ICAL_SEQUENCE_PROPERTY)) {
    icalproperty_set_sequence(sequence, icalproperty_get_sequence(sequence) + 1);
  }
  return serializeFile(root.get());
}

}  // namespace kivo
