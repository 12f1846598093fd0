#include "eventstore/testing/calendar_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "eventstore/ical/libical.h"

namespace kivo::testing {

Instant utc(std::string_view iso) {
  std::tm fields{};
  std::string text(iso);
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec) != 6) {
    std::abort();
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return Instant(Seconds(static_cast<double>(timegm(&fields))));
}

std::string isoText(Instant instant) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(instant.time_since_epoch().count()));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

std::string calendarText(std::string_view body) {
  std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//kivo//test//EN\n" + std::string(body) + "END:VCALENDAR\n";
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

Expanded expand(std::string_view text, std::string_view windowStart, std::string_view windowEnd,
                const LocalTime& local, const ExpansionLimits& limits) {
  prepareLibical();
  Expanded result;
  result.occurrences = occurrencesInText(text, utc(windowStart), utc(windowEnd), local, limits,
                                         [&](const std::string& problem) { result.problems.push_back(problem); });
  for (const Occurrence& occurrence : result.occurrences) {
    std::string span = isoText(occurrence.start) + "/" + isoText(occurrence.end);
    if (occurrence.allDay) span += " all-day";
    if (occurrence.title) span += " " + *occurrence.title;
    result.spans.push_back(span);
  }
  return result;
}

ScopedZone::ScopedZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    saved_ = old;
  }
  setenv("TZ", zone, 1);
  tzset();
}

ScopedZone::~ScopedZone() {
  if (had_) {
    setenv("TZ", saved_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace kivo::testing
