#include "bench/reminders/bench_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace kivo::bench {

namespace fs = std::filesystem;

namespace {

const char* const kWords[] = {"Call",    "the",  "dentist", "about", "Überweisung", "invoice", "for",
                              "project", "Kivo", "review",  "notes", "café",        "meeting", "plan"};

std::string format(const char* pattern, const std::tm& t) {
  // The longest pattern used here yields 16 characters for a four-digit year, so text and
  // terminator fit; strftime leaves the buffer unspecified when they don't.
  char text[32];
  std::strftime(text, sizeof text, pattern, &t);
  return text;
}

std::tm local(double milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm t{};
  localtime_r(&seconds, &t);
  return t;
}

std::tm utc(double milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return t;
}

// With the process in Europe/Berlin, 2024-01-01T00:00:00Z becomes 20240101T010000 when floating or
// zoned, and 20240101T000000Z in UTC. The TZID is fixed text and doesn't select the conversion.
std::string dueLine(double when, DueForm form) {
  switch (form) {
    case DueForm::Floating:
      return "DUE:" + format("%Y%m%dT%H%M%S", local(when)) + "\r\n";
    case DueForm::Utc:
      return "DUE:" + format("%Y%m%dT%H%M%SZ", utc(when)) + "\r\n";
    case DueForm::Zoned:
      return "DUE;TZID=Europe/Berlin:" + format("%Y%m%dT%H%M%S", local(when)) + "\r\n";
    case DueForm::DateOnly:
      return "DUE;VALUE=DATE:" + format("%Y%m%d", local(when)) + "\r\n";
    case DueForm::None:
      return "";
  }
  return "";
}

}  // namespace

Json makeItems(int count) {
  const double start = 1704067200000.0;  // 2024-01-01T00:00:00Z
  Json items = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string title = "#" + std::to_string(i);
    // Item 2 takes words 2, 7 and 12: "#2 dentist project meeting". Steps of 5 through 14 words
    // never repeat one within a title.
    for (int w = 0; w < 1 + i % 6; ++w) title += std::string(" ") + kWords[(i + w * 5) % 14];
    // Item 1 lands on minute 104729, which is 2024-03-13T17:29Z. The product exceeds a 32-bit int
    // from item 20506, hence the wider type.
    const double minute = static_cast<double>((static_cast<long long>(i) * 104729) % 525600);
    items.push_back({{"key", "note-" + std::to_string(i)}, {"title", title}, {"when", start + minute * 60000.0}});
  }
  return items;
}

std::string peerTodo(const std::string& uid, const std::string& title, double when, DueForm due, Completion completion,
                     AlarmForm alarm) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//pimutils.org//todoman v4.1.0//EN\r\nBEGIN:VTODO\r\n";
  if (completion == Completion::Status || completion == Completion::CompletedDate)
    text += "COMPLETED:20240601T120000Z\r\n";
  text += "DTSTAMP:20240420T120000Z\r\n" + dueLine(when, due);
  if (completion == Completion::PercentComplete) text += "PERCENT-COMPLETE:100\r\n";
  if (completion == Completion::Status) text += "STATUS:COMPLETED\r\n";
  text += "SUMMARY:" + title + "\r\nUID:" + uid + "\r\nX-PEER-NOTE:kept as written\r\n";
  // The absolute trigger is in UTC whatever the DUE form, so it keeps the time of day even beside
  // a date-only DUE.
  if (alarm == AlarmForm::Absolute)
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER;VALUE=DATE-TIME:" +
            format("%Y%m%dT%H%M%SZ", utc(when)) + "\r\nEND:VALARM\r\n";
  if (alarm == AlarmForm::Relative)
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
  return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

std::map<std::string, Stamp> stampTree(const fs::path& root) {
  std::map<std::string, Stamp> stamps;
  std::error_code error;
  // An error ends the walk without throwing; a root that can't be opened gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat info {};
    if (lstat(it->path().c_str(), &info) != 0) continue;
    Stamp stamp;
    stamp.inode = info.st_ino;
    // Directories count as size 0, but their times still reveal entries added or removed.
    stamp.size = S_ISDIR(info.st_mode) ? 0 : info.st_size;
    stamp.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    stamp.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    stamps.emplace(fs::relative(it->path(), root).string(), stamp);
  }
  return stamps;
}

}  // namespace kivo::bench
