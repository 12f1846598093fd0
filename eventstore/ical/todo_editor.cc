#include "eventstore/ical/todo_editor.h"

#include <libical/ical.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "eventstore/ical/ical_dates.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

// Goes into new files only. An updated file keeps the PRODID it came with.
constexpr const char* kProductId = "-//kivo//kivo-reminders//EN";

// UTC in the basic format of iCalendar, such as 20240501T080000Z.
std::string stampText(std::time_t now) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Replacements of byte ranges of the original text; an insertion is an
// empty range. Applied in order of position; at one position new properties
// come first, then other insertions in the order they were made, then the
// replacement of what stands there.
class Splices {
 public:
  // Keeps a view, so the text must outlive this object.
  explicit Splices(std::string_view text) : text_(text) {}
  void replace(size_t begin, size_t end, std::string with) { edits_.push_back({begin, end, 2, std::move(with)}); }
  void insert(size_t at, std::string with) { edits_.push_back({at, at, 1, std::move(with)}); }
  void insertProperty(size_t at, std::string with) { edits_.push_back({at, at, 0, std::move(with)}); }
  // `at` marks how much of the original is already copied or replaced, and it never moves back, so
  // overlapping ranges do not bring replaced text back. The sort must be stable to keep insertions
  // at one position in the order they were made. With "abcd", replacing range 1 to 2 by "X" and
  // inserting "Y" at 1 gives "aYXcd".
  std::string apply() {
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.rank < b.rank;
    });
    std::string result;
    result.reserve(text_.size() + 512);
    size_t at = 0;
    for (const Edit& edit : edits_) {
      if (edit.begin > at) result.append(text_.substr(at, edit.begin - at));
      result.append(edit.with);
      at = std::max(at, edit.end);
    }
    result.append(text_.substr(at));
    return result;
  }

 private:
  struct Edit {
    size_t begin, end;
    int rank;
    std::string with;
  };
  std::string_view text_;
  std::vector<Edit> edits_;
};

// The component's UID as the reader sees it (unescaped and normalised), so
// that the VTODOs a removal matches are those a fetch took for the reminder.
std::string uidOf(const ContentLines& content, size_t component) {
  // Returns within the first pass, so the first UID line decides. An empty result stands for a
  // missing UID as well as an empty one; a caller that must tell them apart has to look for the
  // line itself.
  for (size_t line : linesNamed(content, content.ownLines(component), "UID")) {
    // Unfolded first, because a fold may fall before the value starts.
    std::string unfolded = unfold(content.raw(line));
    return normalizeText(unescapeText(std::string_view(unfolded).substr(valueStart(unfolded))));
  }
  return "";
}

bool endsWithLineEnd(std::string_view raw) { return !raw.empty() && raw.back() == '\n'; }

// Everything the edit of one VTODO needs.
class TodoEdit {
 public:
  // The VTODO must be closed: without children, the insertion point is the start of its END line.
  // With children it is the start of the first one, because iCalendar puts a component's
  // properties ahead of its nested components. The content is held by reference and must outlive
  // the edit.
  TodoEdit(const ContentLines& content, size_t todo)
      : content_(content), todo_(todo), own_(content.ownLines(todo)), splices_(content.text),
        eol_(lineEndingOf(content.text)) {
    std::vector<size_t> children = content.children(todo);
    size_t at = children.empty() ? content.components[todo].end : content.components[children.front()].begin;
    insertAt_ = content.lines[at].begin;
  }

  // A text property: the first one keeps its parameters and gets the new
  // value; without a value every one goes.
  void setText(std::string_view name, const std::optional<std::string>& value) {
    std::vector<size_t> lines = linesNamed(content_, own_, name);
    if (!value) {
      for (size_t line : lines) remove(line);
      return;
    }
    if (lines.empty()) {
      splices_.insertProperty(insertAt_, foldLine(std::string(name) + ":" + escapeText(*value), eol_));
      return;
    }
    std::string unfolded = unfold(content_.raw(lines.front()));
    // Everything up to the value is kept, so "SUMMARY;LANGUAGE=en:Tea" set to "Cake" becomes
    // "SUMMARY;LANGUAGE=en:Cake".
    replaceLine(lines.front(), unfolded.substr(0, valueStart(unfolded)) + escapeText(*value));
  }

  // A whole property line of the tool's own: replaces the first of the
  // name, removes the others.
  void setLine(std::string_view name, const std::optional<std::string>& unfoldedLine) {
    // Without a line to write, every property of the name is removed.
    std::vector<size_t> lines = linesNamed(content_, own_, name);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0 && unfoldedLine) {
        replaceLine(lines[i], *unfoldedLine);
      } else {
        remove(lines[i]);
      }
    }
    if (lines.empty() && unfoldedLine) splices_.insertProperty(insertAt_, foldLine(*unfoldedLine, eol_));
  }

  // Raises an existing SEQUENCE by one, 3 to 4 for example, and adds none where there is none.
  void bumpSequence() {
    std::vector<size_t> lines = linesNamed(content_, own_, "SEQUENCE");
    if (lines.empty()) return;
    std::string unfolded = unfold(content_.raw(lines.front()));
    size_t at = valueStart(unfolded);
    std::string_view digits = std::string_view(unfolded).substr(at);
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole value must be a number from 0 to 2147483646, so that the result still fits a
    // signed 32-bit integer. Anything else is left as it stands.
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0 || value >= 2147483647) return;
    replaceLine(lines.front(), unfolded.substr(0, at) + std::to_string(value + 1));
  }

  // Replaces every VALARM of the VTODO with the given blocks, where the first
  // one stood (else where new properties go).
  void setAlarms(const std::vector<std::string>& blocks) {
    std::optional<size_t> first;
    for (size_t child : content_.children(todo_)) {
      if (!nameIs(content_.components[child].name, "VALARM")) continue;
      std::string_view raw = content_.rawComponent(child);
      // The raw component is a view into the content's text, so the distance between the pointers
      // is its byte offset there.
      size_t begin = static_cast<size_t>(raw.data() - content_.text.data());
      if (!first) first = begin;
      splices_.replace(begin, begin + raw.size(), "");
    }
    std::string all;
    for (const std::string& block : blocks) all += withLineEnding(block, eol_);
    // At the first alarm's position this insertion ranks before the removal, so the new blocks
    // take its place. Without an old alarm they go to insertAt_, where new properties still come
    // out ahead of them. An empty list leaves just the removals.
    if (!all.empty()) splices_.insert(first.value_or(insertAt_), std::move(all));
  }

  // A block of text (a VTIMEZONE) before the VTODO.
  void insertBefore(std::string block) {
    // Placed at the start of the BEGIN line, which makes the block a sibling of the VTODO in its
    // calendar.
    splices_.insert(content_.lines[content_.components[todo_].begin].begin, withLineEnding(block, eol_));
  }

  std::string_view lineEnding() const { return eol_; }
  std::string apply() { return splices_.apply(); }

 private:
  void remove(size_t line) { splices_.replace(content_.lines[line].begin, content_.lines[line].end, ""); }
  void replaceLine(size_t line, const std::string& unfolded) {
    std::string folded = foldLine(unfolded, eol_);
    // A last line without a line end stays without one, so the terminator that foldLine() added is
    // cut off again.
    if (!endsWithLineEnd(content_.raw(line))) folded.resize(folded.size() - eol_.size());
    splices_.replace(content_.lines[line].begin, content_.lines[line].end, std::move(folded));
  }

  const ContentLines& content_;
  size_t todo_;
  std::vector<size_t> own_;
  Splices splices_;
  std::string_view eol_;
  size_t insertAt_ = 0;
};

// Compares position by position, so a mere change of order counts as a difference and has all
// alarms written anew.
bool sameAlarms(const std::vector<Alarm>& read, const std::vector<Alarm>& now) {
  if (read.size() != now.size()) return false;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].storeData != now[i].storeData || read[i].absoluteDate != now[i].absoluteDate) return false;
  }
  return true;
}

// The text of each alarm as it will stand in the file.
Result<std::vector<std::string>> alarmBlocks(const Reminder& reminder, std::string_view eol) {
  // An alarm without storeData is new and gets a block built from scratch. One with storeData
  // keeps its block, apart from the trigger when its instant has moved. The first alarm that
  // cannot be written ends the whole call with an error.
  std::vector<std::string> blocks;
  for (const Alarm& alarm : reminder.alarms) {
    std::optional<std::string> trigger;
    if (alarm.absoluteDate) {
      Result<std::string> line = absoluteTriggerLine(*alarm.absoluteDate);
      if (!line.isOk()) return line.status();
      trigger = line.value();
    }
    if (alarm.storeData.empty()) {
      if (!trigger) return Status::invalid("a new alarm needs an absolute date");
      // A display alarm must have a DESCRIPTION, so a missing or empty title is replaced by a
      // fixed word.
      std::string text = reminder.title && !reminder.title->empty() ? normalizeText(*reminder.title) : "Reminder";
      blocks.push_back("BEGIN:VALARM" + std::string(eol) + "ACTION:DISPLAY" + std::string(eol) +
                       foldLine(*trigger, eol) + foldLine("DESCRIPTION:" + escapeText(text), eol) + "END:VALARM" +
                       std::string(eol));
      continue;
    }
    ContentLines block = splitContentLines(alarm.storeData);
    // The stored text must be one VALARM from its first line to its last: with four lines the
    // component begins at 0 and ends at 3, and 3 + 1 equals 4. Stray lines around it would
    // otherwise be copied into the reminder's file.
    if (block.components.empty() || !nameIs(block.components.front().name, "VALARM") ||
        block.components.front().begin != 0 || block.components.front().end + 1 != block.lines.size()) {
      return Status::invalid("an alarm of the reminder was not read from this store");
    }
    std::string text = alarm.storeData;
    if (!endsWithLineEnd(text)) text += eol;
    // A kept alarm moved to a new instant gets that instant; the rest of its
    // block stays.
    if (trigger) {
      std::vector<size_t> triggers = linesNamed(block, block.ownLines(0), "TRIGGER");
      std::optional<Instant> old;
      if (!triggers.empty()) {
        std::string unfolded = unfold(block.raw(triggers.front()));
        std::optional<DateText> date = parseDateText(std::string_view(unfolded).substr(valueStart(unfolded)));
        if (date && date->isUtc) old = instantOfUtc(date->components);
      }
      // Compared in whole seconds, so that a fraction in the date alone does not rewrite the
      // block. A trigger that does not read as a UTC date leaves `old` empty and is replaced.
      if (!old || std::floor(old->time_since_epoch().count()) !=
                      std::floor(alarm.absoluteDate->time_since_epoch().count())) {
        // The line positions in `block` were taken from storeData, so the edit starts from that
        // and not from `text`. This is why the closing line end is checked again afterwards.
        Splices splices(alarm.storeData);
        std::string folded = foldLine(*trigger, lineEndingOf(alarm.storeData));
        if (triggers.empty()) {
          // Without a TRIGGER line, the new one goes just before the END line.
          splices.insert(block.lines[block.components.front().end].begin, folded);
        } else {
          splices.replace(block.lines[triggers.front()].begin, block.lines[triggers.front()].end, folded);
        }
        text = splices.apply();
        if (!endsWithLineEnd(text)) text += eol;
      }
    }
    blocks.push_back(std::move(text));
  }
  return blocks;
}

// The TZID value has to match exactly, including case. The caller uses the answer to avoid
// defining a zone twice.
bool timezoneDefined(const ContentLines& content, const std::string& tzid) {
  for (size_t i = 0; i < content.components.size(); ++i) {
    if (!nameIs(content.components[i].name, "VTIMEZONE")) continue;
    for (size_t line : linesNamed(content, content.ownLines(i), "TZID")) {
      std::string unfolded = unfold(content.raw(line));
      if (unfolded.substr(valueStart(unfolded)) == tzid) return true;
    }
  }
  return false;
}

// The definition of a system zone as a VTIMEZONE block named `tzid`.
std::optional<std::string> timezoneBlock(const std::string& tzid) {
  icaltimezone* zone = systemZone(tzid);
  icalcomponent* definition = zone ? icaltimezone_get_component(zone) : nullptr;
  if (!definition) return std::nullopt;
  // The definition belongs to the zone object that every lookup shares, so the renaming is done on
  // a clone.
  ComponentPtr copy(icalcomponent_new_clone(definition));
  // Asks for the first property again each time, since the one just found is detached and freed.
  // Detaching hands ownership to this code, hence the explicit free.
  while (icalproperty* old = icalcomponent_get_first_property(copy.get(), ICAL_TZID_PROPERTY)) {
    icalcomponent_remove_property(copy.get(), old);
    icalproperty_free(old);
  }
  icalcomponent_add_property(copy.get(), icalproperty_new_tzid(tzid.c_str()));
  return serializeComponent(copy.get()).value_or("");
}

// Writes into the VTODO what differs between the reminder and `asRead`.
Status applyFields(const ContentLines& content, size_t todo, TodoEdit& edit, const TodoFields& asRead,
                   const Reminder& reminder, std::string& addedZone) {
  // The wanted fields are compared with what was read earlier, and a field that did not change
  // produces no edit. The uid and the completion are taken from `asRead`, so they do not count as
  // changes here. On an error some edits may already be queued, so the caller must drop the edit
  // without applying it.
  TodoFields wanted = fieldsAsWritten(reminder, asRead.uid, asRead.completed);
  if (wanted.title != asRead.title) edit.setText("SUMMARY", wanted.title);
  if (wanted.notes != asRead.notes) edit.setText("DESCRIPTION", wanted.notes);
  if (wanted.due != asRead.due) {
    // Stays empty when the reminder has no due date any more, and setLine() then removes DUE.
    std::optional<std::string> line;
    if (wanted.due) {
      Result<std::string> made = dueLine(*wanted.due);
      if (!made.isOk()) return made.status();
      line = made.value();
      const std::optional<std::string>& zone = wanted.due->timeZone;
      if (zone && *zone != "UTC") {
        if (!systemZone(*zone)) return Status::invalid("unknown time zone: " + *zone);
        // Peers need the zone's definition in the file to read a TZID.
        bool inCalendar = content.components[todo].parent >= 0;
        if (inCalendar && !timezoneDefined(content, *zone)) {
          if (std::optional<std::string> block = timezoneBlock(*zone)) {
            edit.insertBefore(*block);
            // Reported to the caller, whose comparison with the original has to leave this block
            // out.
            addedZone = *zone;
          }
        }
      }
    }
    edit.setLine("DUE", line);
  }
  if (!sameAlarms(asRead.alarms, reminder.alarms)) {
    Result<std::vector<std::string>> blocks = alarmBlocks(reminder, edit.lineEnding());
    if (!blocks.isOk()) return blocks.status();
    edit.setAlarms(blocks.value());
  }
  return Status::ok();
}

// Whether the text reads back as the reminder was meant to be written.
bool readsBackAs(const std::string& text, const TodoFields& wanted) {
  // Alarms are compared by number, order and whole-second instant, not by their stored text,
  // because a new alarm has no stored text until it has been written and read. Completion is not
  // compared.
  std::optional<TodoFields> back = readTodo(text);
  if (!back || back->uid != wanted.uid || back->title != wanted.title || back->notes != wanted.notes ||
      back->due != wanted.due || back->alarms.size() != wanted.alarms.size()) {
    return false;
  }
  for (size_t i = 0; i < wanted.alarms.size(); ++i) {
    std::optional<Instant> a = back->alarms[i].absoluteDate, b = wanted.alarms[i].absoluteDate;
    if (a.has_value() != b.has_value()) return false;
    if (a && std::floor(a->time_since_epoch().count()) != std::floor(b->time_since_epoch().count())) return false;
  }
  return true;
}

}  // namespace

// Starts from a calendar whose VTODO holds just its UID and stamps, then applies the reminder as a
// difference from empty fields. Each field that is set is thus written by the same code as in an
// update.
Result<std::string> renderNewTodo(const Reminder& reminder, const std::string& uid, std::time_t now) {
  std::string stamp = stampText(now);
  std::string skeleton = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(kProductId) +
                         "\r\nBEGIN:VTODO\r\n" + foldLine("UID:" + uid, "\r\n") + "DTSTAMP:" + stamp +
                         "\r\nCREATED:" + stamp + "\r\nLAST-MODIFIED:" + stamp + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  ContentLines content = splitContentLines(skeleton);
  std::optional<size_t> todo = reminderComponent(content);
  TodoEdit edit(content, *todo);
  TodoFields empty;
  empty.uid = uid;
  std::string addedZone;
  Status status = applyFields(content, *todo, edit, empty, reminder, addedZone);
  if (!status.isOk()) return status;
  // No read-back check here: every line of a new file is written by this
  // code and read by the text reader, which the tests hold to each other.
  return edit.apply();
}

// The order matters: field edits, a UID if needed, stamps and sequence are collected first, then
// applied once, and the checks run on the finished text. The stamps are renewed even when no field
// has changed.
Result<std::string> renderUpdatedTodo(std::string_view originalText, const TodoFields& asRead,
                                      const Reminder& reminder, const std::string& uid, std::time_t now) {
  ContentLines content = splitContentLines(originalText);
  std::optional<size_t> todo = reminderComponent(content);
  if (!todo) return Status::corrupt("the reminder's file no longer holds a reminder");
  if (!content.components[*todo].closed) {
    return Status::corrupt("the reminder's VTODO is never closed in its file");
  }
  TodoEdit edit(content, *todo);
  std::string addedZone;
  Status status = applyFields(content, *todo, edit, asRead, reminder, addedZone);
  if (!status.isOk()) return status;
  std::optional<std::string> fileUid = asRead.uid;
  // A UID is added when the line is missing altogether. A line with an empty value also makes
  // uidOf() empty, but it is left alone.
  if (uidOf(content, *todo).empty() && linesNamed(content, content.ownLines(*todo), "UID").empty()) {
    edit.setLine("UID", "UID:" + uid);
    fileUid = uid;
  }
  std::string stamp = stampText(now);
  edit.setLine("DTSTAMP", "DTSTAMP:" + stamp);
  edit.setLine("LAST-MODIFIED", "LAST-MODIFIED:" + stamp);
  edit.bumpSequence();
  std::string text = edit.apply();
  if (!readsBackAs(text, fieldsAsWritten(reminder, fileUid, asRead.completed))) {
    return Status::corrupt("the reminder's file cannot be written so that it reads back as saved");
  }
  // The added zone is named for the new text alone, as the original did not define it. With the
  // owned lines gone from both, the remaining bytes must be identical.
  if (withoutOwnedLines(text, addedZone) != withoutOwnedLines(originalText)) {
    return Status::corrupt("the reminder's file cannot be written without changing what is not the reminder's");
  }
  return text;
}

// Gives the text without what an update may change, so that two versions can be compared on the
// rest. An empty `addedZone` leaves every VTIMEZONE in.
std::string withoutOwnedLines(std::string_view text, const std::string& addedZone) {
  ContentLines content = splitContentLines(text);
  std::optional<size_t> todo = reminderComponent(content);
  std::vector<bool> drop(content.lines.size(), false);
  if (todo) {
    for (size_t line : content.ownLines(*todo)) {
      // Must name each property that an update edits. One left out would make the comparison in
      // renderUpdatedTodo() fail whenever its line changes.
      for (const char* name : {"SUMMARY", "DESCRIPTION", "DUE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE", "UID"}) {
        if (nameIs(content.lines[line].name, name)) drop[line] = true;
      }
    }
    for (size_t child : content.children(*todo)) {
      if (!nameIs(content.components[child].name, "VALARM")) continue;
      const ComponentSpan& alarm = content.components[child];
      // `end` is the END line of a closed component, which belongs to it; for an unclosed one it
      // already lies past the last line.
      for (size_t line = alarm.begin; line < alarm.end + (alarm.closed ? 1 : 0); ++line) drop[line] = true;
    }
  }
  for (size_t i = 0; i < content.components.size(); ++i) {
    const ComponentSpan& span = content.components[i];
    if (addedZone.empty() || !nameIs(span.name, "VTIMEZONE")) continue;
    std::string_view block = content.rawComponent(i);
    // The line end is part of the search, so that "Etc/GMT+1" does not match a zone named
    // "Etc/GMT+10". Both forms are tried because the block follows the file's line endings.
    if (block.find("TZID:" + addedZone + "\r\n") == std::string_view::npos &&
        block.find("TZID:" + addedZone + "\n") == std::string_view::npos) {
      continue;
    }
    for (size_t line = span.begin; line < span.end + (span.closed ? 1 : 0); ++line) drop[line] = true;
  }
  std::string kept;
  for (size_t line = 0; line < content.lines.size(); ++line) {
    if (!drop[line]) kept += content.raw(line);
  }
  return kept;
}

// Returns nothing when no content worth a file would remain, and otherwise the text to keep. Text
// in which no reminder is found comes back unchanged.
std::optional<std::string> textWithoutTodo(std::string_view originalText) {
  ContentLines content = splitContentLines(originalText);
  std::optional<size_t> todo = reminderComponent(content);
  if (!todo) return std::string(originalText);
  std::string uid = uidOf(content, *todo);
  Splices splices(originalText);
  std::vector<bool> removed(content.components.size(), false);
  for (size_t i = 0; i < content.components.size(); ++i) {
    // Other top-level VTODOs with the same UID go too. The test for an empty uid matters: without
    // it, removing a reminder that has no UID would take along every other VTODO that lacks one.
    bool same = i == *todo || (!uid.empty() && isTopLevelTodo(content, i) && uidOf(content, i) == uid);
    if (!same) continue;
    std::string_view raw = content.rawComponent(i);
    size_t begin = static_cast<size_t>(raw.data() - originalText.data());
    splices.replace(begin, begin + raw.size(), "");
    removed[i] = true;
  }
  // What remains: anything but the calendars and their zones keeps the file.
  bool keep = false;
  for (size_t i = 0; i < content.components.size() && !keep; ++i) {
    int top = static_cast<int>(i);
    bool inRemoved = false;
    // Climbs to the outermost component, so that an alarm inside a removed VTODO counts as removed
    // as well.
    while (top >= 0) {
      inRemoved = inRemoved || removed[static_cast<size_t>(top)];
      if (content.components[static_cast<size_t>(top)].parent < 0) break;
      top = content.components[static_cast<size_t>(top)].parent;
    }
    if (inRemoved) continue;
    const ComponentSpan& span = content.components[i];
    bool zoneOrCalendar = nameIs(span.name, "VCALENDAR") || nameIs(span.name, "VTIMEZONE");
    bool insideZone = false;
    // The STANDARD and DAYLIGHT parts of a zone are components of their own, and they must not
    // keep the file any more than the zone does. A VEVENT beside the removed VTODO does keep it.
    for (int up = span.parent; up >= 0; up = content.components[static_cast<size_t>(up)].parent) {
      if (nameIs(content.components[static_cast<size_t>(up)].name, "VTIMEZONE")) insideZone = true;
    }
    if (!zoneOrCalendar && !insideZone) keep = true;
  }
  if (!keep) return std::nullopt;
  return splices.apply();
}

}  // namespace kivo
