#include "tests/store_files.h"

#include <libical/ical.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "tests/sandbox.h"

namespace kivo::hosttest {

namespace fs = std::filesystem;

// The root itself is not an entry, so a missing root and an empty one both give an empty tree.
Tree snapshotTree(const fs::path& root) {
  Tree tree;
  std::error_code error;
  if (!fs::exists(root, error)) return tree;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    struct stat info {};
    // lstat describes a symbolic link itself, not its target. An entry that vanished since it was
    // listed is skipped.
    if (lstat(path.c_str(), &info) != 0) continue;
    FileState state;
    state.directory = S_ISDIR(info.st_mode);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    state.mode = info.st_mode & 07777;
    state.inode = info.st_ino;
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
    state.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    if (!state.directory) state.bytes = readFile(path);
    tree.emplace(fs::relative(path, root).string(), std::move(state));
  }
  return tree;
}

namespace {

bool hidden(const fs::path& path) { return path.filename().string().starts_with("."); }

// Trailing line ends are stripped, so a file holding "Work\n" gives "Work". An empty displayname
// file gives an empty title, not the directory's name.
std::string collectionTitle(const fs::path& collection) {
  fs::path displayname = collection / "displayname";
  if (!fs::exists(displayname)) return collection.filename().string();
  std::string title = readFile(displayname);
  while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
  return title;
}

std::vector<fs::path> sortedEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// libical folds long lines with CR LF and one space; tests compare whole
// unfolded lines.
std::string unfoldedLine(icalproperty* property) {
  // The _r variant hands the buffer to the caller, so it is copied and freed here.
  char* text = icalproperty_as_ical_string_r(property);
  std::string folded = text ? text : "";
  free(text);
  std::string line;
  // "SUMMARY:ab\r\n cd\r\n" becomes "SUMMARY:abcd": each CR and LF is dropped, and with an LF the
  // one blank that marks a fold. Further blanks belong to the value and stay.
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '\r') continue;
    if (folded[i] == '\n') {
      if (i + 1 < folded.size() && (folded[i + 1] == ' ' || folded[i + 1] == '\t')) ++i;
      continue;
    }
    line += folded[i];
  }
  return line;
}

std::vector<std::string> propertyLines(icalcomponent* component) {
  std::vector<std::string> lines;
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY))
    lines.push_back(unfoldedLine(p));
  return lines;
}

std::optional<std::string> dueText(icalcomponent* todo) {
  icalproperty* property = icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY);
  if (!property) return std::nullopt;
  // libical returns a temporary buffer that it reuses later, so the text is copied at once. It
  // does not name the time zone, which is taken from the TZID parameter below.
  std::string text = icaltime_as_ical_string(icalproperty_get_due(property));
  if (icalparameter* zone = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER))
    text = std::string("TZID=") + icalparameter_get_tzid(zone) + ":" + text;
  return text;
}

// A trigger holds either an instant or a duration; a null time means the duration counts. An alarm
// without a trigger gives "", which keeps alarmTriggers in step with alarms.
std::string triggerText(icalcomponent* alarm) {
  icalproperty* property = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
  if (!property) return "";
  icaltriggertype trigger = icalproperty_get_trigger(property);
  if (!icaltime_is_null_time(trigger.time)) return icaltime_as_ical_string(trigger.time);
  return icaldurationtype_as_ical_string(trigger.duration);
}

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

}  // namespace

std::vector<fs::path> collectionsTitled(const fs::path& root, const std::string& title) {
  std::vector<fs::path> found;
  for (const fs::path& account : sortedEntries(root)) {
    if (hidden(account) || !fs::is_directory(account)) continue;
    for (const fs::path& collection : sortedEntries(account)) {
      if (hidden(collection) || !fs::is_directory(collection)) continue;
      if (collectionTitle(collection) == title) found.push_back(collection);
    }
  }
  return found;
}

// The regular file check leaves out a directory whose name ends in .ics.
std::vector<fs::path> itemFiles(const fs::path& collection) {
  std::vector<fs::path> items;
  for (const fs::path& entry : sortedEntries(collection))
    if (!hidden(entry) && entry.extension() == ".ics" && fs::is_regular_file(entry)) items.push_back(entry);
  return items;
}

std::vector<std::string> TodoFile::property(const std::string& name) const {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    // The name must be followed by ":" or ";": DUE matches "DUE:20240501" and "DUE;TZID=...", but
    // not "DUEX:1". The size check comes first and keeps the index in range.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        (line[name.size()] == ':' || line[name.size()] == ';'))
      found.push_back(line);
  }
  return found;
}

std::optional<TodoFile> readTodo(const fs::path& file) {
  std::string text = readFile(file);
  if (text.empty()) return std::nullopt;
  std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(text.c_str()));
  if (!root) return std::nullopt;
  // The VTODO may be the outermost component or a direct child of it, as in a VCALENDAR.
  icalcomponent* todo = icalcomponent_isa(root.get()) == ICAL_VTODO_COMPONENT
                            ? root.get()
                            : icalcomponent_get_first_component(root.get(), ICAL_VTODO_COMPONENT);
  if (!todo) return std::nullopt;
  TodoFile result;
  result.file = file;
  if (const char* uid = icalcomponent_get_uid(todo)) result.uid = uid;
  // The getter returns null for an absent property, and a string cannot be made from null, so
  // presence is checked first. An absent summary stays nullopt.
  if (icalcomponent_get_first_property(todo, ICAL_SUMMARY_PROPERTY)) result.summary = icalcomponent_get_summary(todo);
  if (icalcomponent_get_first_property(todo, ICAL_DESCRIPTION_PROPERTY))
    result.description = icalcomponent_get_description(todo);
  result.lines = propertyLines(todo);
  result.due = dueText(todo);
  for (icalcomponent* alarm = icalcomponent_get_first_component(todo, ICAL_VALARM_COMPONENT); alarm;
       alarm = icalcomponent_get_next_component(todo, ICAL_VALARM_COMPONENT)) {
    result.alarms.push_back(propertyLines(alarm));
    result.alarmTriggers.push_back(triggerText(alarm));
  }
  return result;
}

std::vector<TodoFile> readTodos(const fs::path& collection) {
  std::vector<TodoFile> todos;
  for (const fs::path& file : itemFiles(collection))
    if (auto todo = readTodo(file)) todos.push_back(std::move(*todo));
  return todos;
}

std::optional<TodoFile> todoWithUid(const fs::path& collection, const std::string& uid) {
  std::optional<TodoFile> found;
  for (TodoFile& todo : readTodos(collection)) {
    if (todo.uid != uid) continue;
    if (found) return std::nullopt;
    found = std::move(todo);
  }
  return found;
}

}  // namespace kivo::hosttest
