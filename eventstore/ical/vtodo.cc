#include "eventstore/ical/vtodo.h"

#include <libical/ical.h>

#include <strings.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/ical_dates.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

icaltimezone* utc() { return icaltimezone_get_utc_timezone(); }

// The reminder's VTODO: the first one without RECURRENCE-ID, else the first.
icalcomponent* findTodo(icalcomponent* root) {
  std::vector<icalcomponent*> calendars;
  // The root may be the VTODO itself, a single VCALENDAR, or the XROOT that libical wraps around
  // several top-level components. Another kind of root leaves the list empty and gives null.
  icalcomponent_kind kind = icalcomponent_isa(root);
  if (kind == ICAL_VTODO_COMPONENT) return root;
  if (kind == ICAL_VCALENDAR_COMPONENT) calendars.push_back(root);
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
      if (!icalcomponent_get_first_property(todo, ICAL_RECURRENCEID_PROPERTY)) return todo;
      if (!first) first = todo;
    }
  }
  return first;
}

// The calendar that holds the VTODO, for its VTIMEZONEs.
icalcomponent* calendarOf(icalcomponent* todo) {
  // A VTODO that is itself the root has no parent, so it stands in for the calendar in the zone
  // lookup.
  icalcomponent* parent = icalcomponent_get_parent(todo);
  return parent ? parent : todo;
}

// Parts that do not apply stay unset instead of 0: a date gets no time at all, and with withSecond
// false 08:00:00 gives no second while 08:00:30 gives 30.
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

// The order of the checks matters: dates and UTC times need no zone, then a zone name the system
// knows wins over the file's own VTIMEZONE, and the bare TZID is the last resort.
std::optional<DateComponents> readDue(icalcomponent* todo) {
  icalproperty* property = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY);
  if (!property) return std::nullopt;
  icaltimetype time = icalproperty_get_due(property);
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
  if (std::string known = systemZoneNameOf(name); !known.empty()) {
    DateComponents result = componentsOf(time, true);
    result.timeZone = known;
    return result;
  }
  // A zone only this file defines: its instant, in UTC.
  icaltimezone* zone = icalcomponent_get_timezone(calendarOf(todo), name);
  // Converting makes libical expand the zone's changes, so the definition is checked first; a rule
  // that changes every minute would otherwise keep it busy. With a fixed +0300 zone, 11:00 becomes
  // 08:00 UTC.
  if (zone && zoneDefinitionIsBounded(icaltimezone_get_component(zone))) {
    // The zone has to be attached before converting, because libical leaves a time without a zone
    // as it is.
    icaltimetype inUtc = icaltime_convert_to_zone(icaltime_set_timezone(&time, zone), utc());
    DateComponents result = componentsOf(inUtc, true);
    result.timeZone = "UTC";
    return result;
  }
  // Neither the system nor a usable VTIMEZONE explains the name, so the local time is kept with
  // the TZID as written.
  DateComponents result = componentsOf(time, true);
  result.timeZone = name;
  return result;
}

std::optional<Instant> absoluteTrigger(icalcomponent* alarm) {
  icalproperty* property = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
  if (!property) return std::nullopt;
  icaltriggertype trigger = icalproperty_get_trigger(property);
  // A relative trigger such as -PT15M carries a duration and a null time, so it has no instant of
  // its own.
  if (icaltime_is_null_time(trigger.time)) return std::nullopt;
  // A trigger time without a zone is counted as UTC.
  icaltimezone* zone = trigger.time.zone ? const_cast<icaltimezone*>(trigger.time.zone) : utc();
  return Instant(Seconds(static_cast<double>(icaltime_as_timet_with_zone(trigger.time, zone))));
}

// What libical is given when the text alone does not answer (a zone only
// the file defines, a trigger in local time): the VTIMEZONEs of the file and
// the reminder's VTODO with just its DUE and its alarms' triggers, in a
// calendar of their own, so libical sees the same VTODO as the text reader.
std::string readableSubset(const ContentLines& content, size_t todo) {
  std::string kept = "BEGIN:VCALENDAR\r\n";
  for (size_t i = 0; i < content.components.size(); ++i) {
    // A VTIMEZONE without its END would swallow the VTODO appended after it, so only closed ones
    // are copied.
    if (nameIs(content.components[i].name, "VTIMEZONE") && content.components[i].closed) {
      kept += content.rawComponent(i);
    }
  }
  kept += "BEGIN:VTODO\r\n";
  for (size_t line : content.ownLines(todo)) {
    // The line is copied whole, since its TZID and VALUE parameters decide how libical reads it.
    if (nameIs(content.lines[line].name, "DUE")) kept += unfold(content.raw(line)) + "\r\n";
  }
  for (size_t child : content.children(todo)) {
    if (!nameIs(content.components[child].name, "VALARM")) continue;
    // The block is written even when the VALARM has no TRIGGER, so that the n-th block here stays
    // the n-th alarm counted in exactAlarms().
    kept += "BEGIN:VALARM\r\n";
    for (size_t line : content.ownLines(child)) {
      if (nameIs(content.lines[line].name, "TRIGGER")) kept += unfold(content.raw(line)) + "\r\n";
    }
    kept += "END:VALARM\r\n";
  }
  kept += "END:VTODO\r\nEND:VCALENDAR\r\n";
  return kept;
}

// libical's reading of that subset, parsed on first use.
class LibicalView {
 public:
  // Keeps a reference to the content, which must outlive the view.
  LibicalView(const ContentLines& content, size_t todo) : content_(content), todo_(todo) {}
  icalcomponent* todo() {
    if (!parsed_) {
      // Set before parsing, so that a failed parse is remembered as null and not tried again.
      parsed_ = true;
      root_ = parseComponent(readableSubset(content_, todo_));
      if (root_) todoComponent_ = findTodo(root_.get());
    }
    return todoComponent_;
  }

 private:
  const ContentLines& content_;
  size_t todo_;
  bool parsed_ = false;
  ComponentPtr root_;
  // Points into the tree that root_ owns.
  icalcomponent* todoComponent_ = nullptr;
};

// Gives the whole unfolded line, name and parameters included; callers cut the value out with
// valueStart() or ask parameter(). When a property is repeated, the first line wins.
std::optional<std::string> firstValue(const ContentLines& content, const std::vector<size_t>& own,
                                      std::string_view name) {
  for (size_t line : own) {
    if (!nameIs(content.lines[line].name, name)) continue;
    std::string unfolded = unfold(content.raw(line));
    return unfolded;
  }
  return std::nullopt;
}

// A TEXT property exactly as the file holds it (libical trims its ends).
std::optional<std::string> exactText(const ContentLines& content, const std::vector<size_t>& own,
                                     std::string_view name) {
  std::optional<std::string> line = firstValue(content, own, name);
  // A property that is absent gives nothing, while one with an empty value gives an empty string;
  // sameFields() treats the two as different.
  if (!line) return std::nullopt;
  return normalizeText(unescapeText(std::string_view(*line).substr(valueStart(*line))));
}

// DUE read from the text for every year 1..9999; libical for zones only the
// file defines, and for forms not handled here.
std::optional<DateComponents> exactDue(const ContentLines& content, const std::vector<size_t>& own,
                                       LibicalView& libical) {
  std::optional<std::string> line = firstValue(content, own, "DUE");
  if (!line) return std::nullopt;
  std::optional<DateText> date = parseDateText(std::string_view(*line).substr(valueStart(*line)));
  // The form was not recognised in the text, so libical decides; if it has no VTODO either, the
  // reminder has no due.
  if (!date) return libical.todo() ? readDue(libical.todo()) : std::nullopt;
  DateComponents result = date->components;
  if (date->isDate) return result;
  if (date->isUtc) {
    result.timeZone = "UTC";
    return result;
  }
  std::string tzid = parameter(*line, "TZID");
  if (tzid.empty()) {
    // Only floating times drop a zero second: 20240501T080000 reads as 8:00 with no second, but
    // the same time with Z or a TZID keeps second 0.
    if (result.second == 0) result.second.reset();
    return result;
  }
  // The system's name replaces the file's spelling, so a TZID with a vendor prefix before
  // Europe/Berlin reads as plain Europe/Berlin.
  std::string known = systemZoneNameOf(tzid);
  if (known.empty()) return libical.todo() ? readDue(libical.todo()) : std::nullopt;
  result.timeZone = known;
  return result;
}

// Each VALARM of the VTODO, its text kept for writing it back unchanged.
std::vector<Alarm> exactAlarms(const ContentLines& content, size_t component, LibicalView& libical) {
  std::vector<Alarm> alarms;
  for (size_t child : content.children(component)) {
    if (!nameIs(content.components[child].name, "VALARM")) continue;
    Alarm alarm;
    alarm.storeData = std::string(content.rawComponent(child));
    std::optional<std::string> trigger = firstValue(content, content.ownLines(child), "TRIGGER");
    std::optional<DateText> date;
    if (trigger) date = parseDateText(std::string_view(*trigger).substr(valueStart(*trigger)));
    // A relative trigger does not parse as a date, so both branches are skipped and the alarm is
    // kept with its text alone.
    if (date && date->isUtc) {
      alarm.absoluteDate = instantOfUtc(date->components);
    } else if (date && libical.todo()) {
      // The n-th VALARM of the subset is this one.
      size_t index = alarms.size();
      // Every earlier VALARM has added one entry to the list, dated or not, so its size is this
      // alarm's position. libical keeps the iteration state in the component, hence the restart
      // from the first one.
      icalcomponent* parsed = icalcomponent_get_first_component(libical.todo(), ICAL_VALARM_COMPONENT);
      for (; parsed && index > 0; --index) parsed = icalcomponent_get_next_component(libical.todo(), ICAL_VALARM_COMPONENT);
      if (parsed) alarm.absoluteDate = absoluteTrigger(parsed);
    }
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

// STATUS:COMPLETED, a COMPLETED date or PERCENT-COMPLETE of 100 or more.
bool exactCompleted(const ContentLines& content, const std::vector<size_t>& own) {
  for (size_t line : own) {
    std::string_view name = content.lines[line].name;
    if (!nameIs(name, "STATUS") && !nameIs(name, "COMPLETED") && !nameIs(name, "PERCENT-COMPLETE")) continue;
    std::string unfolded = unfold(content.raw(line));
    std::string_view value = std::string_view(unfolded).substr(valueStart(unfolded));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (nameIs(name, "STATUS") && nameIs(value, "COMPLETED")) return true;
    // The value has to parse as a date; a COMPLETED line with other content does not count.
    if (nameIs(name, "COMPLETED") && parseDateText(value)) return true;
    if (nameIs(name, "PERCENT-COMPLETE")) {
      int percent = 0;
      // Reads the leading digits and ignores what follows them. An empty value or a number too
      // large for int sets the error and does not count as completed.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), percent);
      if (error == std::errc() && percent >= 100) return true;
    }
  }
  return false;
}

}  // namespace

bool isTopLevelTodo(const ContentLines& content, size_t component) {
  const ComponentSpan& span = content.components[component];
  if (!nameIs(span.name, "VTODO")) return false;
  // A negative parent means the component is at the top of the file; otherwise it is an index into
  // content.components.
  if (span.parent < 0) return true;
  const ComponentSpan& parent = content.components[static_cast<size_t>(span.parent)];
  return nameIs(parent.name, "VCALENDAR") && parent.parent < 0;
}

std::optional<size_t> reminderComponent(const ContentLines& content) {
  std::optional<size_t> first;
  for (size_t i = 0; i < content.components.size(); ++i) {
    if (!isTopLevelTodo(content, i)) continue;
    // Does on the text what findTodo() does on libical's tree. A VTODO with RECURRENCE-ID
    // overrides one occurrence, so it is used only when no master turns up.
    if (linesNamed(content, content.ownLines(i), "RECURRENCE-ID").empty()) return i;
    if (!first) first = i;
  }
  return first;
}

// Only the texts are normalised; due and alarms are copied as they are. The UID and the completion
// come from the caller, and the reminder's own identifier and completed flag are not looked at.
TodoFields fieldsAsWritten(const Reminder& reminder, std::optional<std::string> uid, bool completed) {
  TodoFields fields;
  fields.uid = std::move(uid);
  if (reminder.title) fields.title = normalizeText(*reminder.title);
  if (reminder.notes) fields.notes = normalizeText(*reminder.notes);
  fields.completed = completed;
  fields.due = reminder.dueDate;
  fields.alarms = reminder.alarms;
  return fields;
}

std::optional<TodoFields> readTodo(const std::string& text) {
  ContentLines content = splitContentLines(text);
  std::optional<size_t> component = reminderComponent(content);
  if (!component) return std::nullopt;
  std::vector<size_t> own = content.ownLines(*component);
  // Shared by the due and the alarms, so the subset is parsed at most once, and not at all when
  // the text answers everything.
  LibicalView libical(content, *component);
  TodoFields fields;
  // An empty UID counts as none, unlike an empty SUMMARY, which is kept as an empty title.
  if (std::optional<std::string> uid = exactText(content, own, "UID"); uid && !uid->empty()) fields.uid = uid;
  fields.title = exactText(content, own, "SUMMARY");
  fields.notes = exactText(content, own, "DESCRIPTION");
  fields.completed = exactCompleted(content, own);
  fields.due = exactDue(content, own, libical);
  fields.alarms = exactAlarms(content, *component, libical);
  return fields;
}

// Unset fields stay unset, so passing the result straight back to sameFields() reports no change.
Reminder reminderWithFields(const TodoFields& fields) {
  Reminder reminder;
  reminder.identifier = fields.uid.value_or("");
  reminder.title = fields.title;
  reminder.notes = fields.notes;
  reminder.completed = fields.completed;
  reminder.dueDate = fields.due;
  reminder.alarms = fields.alarms;
  return reminder;
}

bool sameFields(const TodoFields& asRead, const Reminder& reminder) {
  // Passing the UID and completion that were read makes them equal on both sides, so a difference
  // in either is not reported.
  TodoFields wanted = fieldsAsWritten(reminder, asRead.uid, asRead.completed);
  if (wanted.title != asRead.title || wanted.notes != asRead.notes || wanted.due != asRead.due ||
      wanted.alarms.size() != asRead.alarms.size()) {
    return false;
  }
  for (size_t i = 0; i < wanted.alarms.size(); ++i) {
    // Alarms are compared by position and with their text, so a reordered alarm, or one recreated
    // for the same instant with empty storeData, counts as a change.
    if (wanted.alarms[i].storeData != asRead.alarms[i].storeData ||
        wanted.alarms[i].absoluteDate != asRead.alarms[i].absoluteDate) {
      return false;
    }
  }
  return true;
}

}  // namespace kivo
