/*
 * Gives khal a private configuration, runs it over a generated store and turns the lines it prints
 * into sorted events with UTC times. The constructor must have written the configuration before a
 * command from listCommand() can work. list() runs that command, splits the output and passes each
 * line to parseLine(), which goes through localToUtcSeconds() and utcText(). The configured date
 * formats, the --format argument and the scan patterns in parseLine() describe the same text, so a
 * change to one needs the others changed too.
 */
#include "tests/calendar_khal.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "tests/peers/peer_programs.h"

namespace kivo::hosttest {

namespace fs = std::filesystem;

namespace {

// Long enough for khal to build its cache of a large store.
constexpr Milliseconds kKhalLimit{600000};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no part after a final separator, so it is added here: "Work\t" gives "Work"
  // and "". Without it, a line with an empty title would have three fields and be refused.
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

}  // namespace

std::string Khal::installed() { return findKhal(); }

// The store needs at least one calendar, since the first one becomes the default. The titles used
// as section names here are what khal prints back in the calendar field.
Khal::Khal(const fs::path& workDir, const GeneratedStore& store, const std::string& timeZone)
    : dir_(workDir), dataHome_(workDir / "data"), timeZone_(timeZone) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "cache");
  fs::create_directories(dataHome_ / "khal");
  std::string config = "[calendars]\n";
  for (const GeneratedCalendar& calendar : store.calendars) {
    config += "[[" + calendar.title + "]]\npath = " + (store.root / calendar.account / calendar.directory).string() +
              "\ntype = calendar\n";
  }
  config +=
      "[locale]\n"
      "timeformat = %H:%M\n"
      "dateformat = %Y-%m-%d\n"
      "longdateformat = %Y-%m-%d\n"
      "datetimeformat = %Y-%m-%d %H:%M\n"
      "longdatetimeformat = %Y-%m-%dT%H:%M:%S%z\n"
      "local_timezone = " + timeZone + "\n"
      "default_timezone = " + timeZone + "\n"
      "firstweekday = 0\n"
      "[default]\n"
      "default_calendar = " + store.calendars.front().title + "\n"
      "[sqlite]\n"
      "path = " + cacheFile().string() + "\n";
  // khal looks for khal/config under XDG_CONFIG_HOME, which environment() points at this same
  // config directory.
  writeFile(dir_ / "config" / "khal" / "config", config);
}

std::vector<std::string> Khal::environment() const {
  return {
      "HOME=" + (dir_ / "home").string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "XDG_DATA_HOME=" + dataHome_.string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "TZ=" + timeZone_,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

std::vector<std::string> Khal::listCommand(const std::string& start, const std::string& end) const {
  // Not --once: it prints a recurring event's first occurrence only. A
  // multi-day event comes once per day instead; list() keeps one.
  std::vector<std::string> command = {installed(), "list", "--day-format", "",
                                      "--format", "{start-long}\t{end-long}\t{calendar}\t{title}"};
  // Date and time become separate arguments: "2027-01-06 00:00" is passed as two words, so a full
  // window adds four.
  for (const std::string& word : split(start + " " + end, ' ')) command.push_back(word);
  return command;
}

std::optional<std::vector<KhalEvent>> Khal::list(const std::string& start, const std::string& end,
                                                 std::string& error) const {
  ToolRun run = runPeer(listCommand(start, end), environment(), dir_ / "khal-stderr.txt", kKhalLimit);
  if (!succeeded(run)) {
    error = "khal failed: " + describePeerRun(run);
    return std::nullopt;
  }
  std::vector<KhalEvent> events;
  for (const std::string& line : split(run.output, '\n')) {
    if (line.empty()) continue;
    std::optional<KhalEvent> event = parseLine(line);
    // One unreadable line gives up the whole result, so a caller cannot mistake a partial list for
    // a complete one.
    if (!event) {
      error = "khal printed a line that is not start, end, calendar and title: [" + line + "]";
      return std::nullopt;
    }
    events.push_back(std::move(*event));
  }
  // unique() removes only neighbouring copies, so the sort has to come first. Copies are events
  // equal in every field, as the days of one multi-day event are.
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  return events;
}

std::optional<KhalEvent> Khal::parseLine(const std::string& line) const {
  std::vector<std::string> fields = split(line, '\t');
  if (fields.size() < 4) return std::nullopt;
  KhalEvent event;
  event.calendar = fields[2];
  // A title with a tab in it comes back whole.
  event.title = fields[3];
  for (size_t i = 4; i < fields.size(); ++i) event.title += "\t" + fields[i];

  int y, mo, d, h, mi, s, offsetHours, offsetMinutes;
  char sign, rest;
  // The final %c catches leftover text. "2027-01-06" fills three values and passes;
  // "2027-01-06T09:30:00+0100" fills a fourth and is refused.
  auto dateOnly = [&](const std::string& text) {
    return std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &rest) == 3;
  };
  auto dateTime = [&](const std::string& text, long long& seconds) {
    // Exactly nine values means the offset is present and nothing follows it. The sign is read on
    // its own so that an offset such as -0030 keeps its minus, which an hour of 0 would lose.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d%2d%c", &y, &mo, &d, &h, &mi, &s, &sign, &offsetHours,
                    &offsetMinutes, &rest) != 9 ||
        (sign != '+' && sign != '-'))
      return false;
    // +0100 gives 3600 seconds, and subtracting them turns 09:30 into 08:30 UTC; -0400 gives
    // -14400, so 00:30 becomes 04:30.
    const int offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    seconds = localToUtcSeconds("UTC", y, mo, d, h, mi, s) - offset;
    return true;
  };
  long long start = 0, end = 0;
  if (dateOnly(fields[0])) {
    // All-day: from local midnight of the first day to the last second of
    // the last day, which khal prints (its end is inclusive).
    event.allDay = true;
    start = localToUtcSeconds(timeZone_, y, mo, d, 0, 0, 0);
    if (!dateOnly(fields[1])) return std::nullopt;
    // Stepping back one second from the next midnight stays right on days of 23 or 25 hours:
    // 2027-03-28 in Berlin ends at 21:59:59Z, although it began at 23:00Z. The day may run past
    // the month's end here, which localToUtcSeconds() allows.
    end = localToUtcSeconds(timeZone_, y, mo, d + 1, 0, 0, 0) - 1;
  } else if (!dateTime(fields[0], start) || !dateTime(fields[1], end)) {
    return std::nullopt;
  }
  event.start = utcText(start);
  event.end = utcText(end);
  return event;
}

long long localToUtcSeconds(const std::string& zone, int year, int month, int day, int hour, int minute, int second) {
  icaltimetype time = icaltime_null_time();
  time.year = year;
  time.month = month;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  // Carries parts that are out of range, so January 32 becomes February 1. parseLine() depends on
  // this for the last day of a month.
  time = icaltime_normalize(time);
  icaltimezone* timeZone =
      zone == "UTC" ? icaltimezone_get_utc_timezone() : icaltimezone_get_builtin_timezone(zone.c_str());
  return static_cast<long long>(icaltime_as_timet_with_zone(time, timeZone));
}

std::string utcText(long long seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace kivo::hosttest
