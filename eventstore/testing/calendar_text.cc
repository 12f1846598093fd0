#include "eventstore/testing/calendar_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kivo::testing {

Instant utc(std::string_view iso) {
  std::tm fields{};
  std::string text(iso);
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec) != 6) {
    // Text after the seconds is ignored, so the Z is not checked; fewer than six numbers ends the
    // test process.
    std::abort();
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return Instant(Seconds(static_cast<double>(timegm(&fields))));
}

std::string isoText(Instant instant) {
  // Rounds down before 1970 too: -0.5 becomes -1, where the cast alone would give 0.
  std::time_t seconds = static_cast<std::time_t>(std::floor(instant.time_since_epoch().count()));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

std::string calendarText(std::string_view body, std::string_view header) {
  std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//kivo//test//EN\n" + std::string(header) + std::string(body) +
                     "END:VCALENDAR\n";
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::string event(const std::string& lines) { return "BEGIN:VEVENT\n" + lines + "END:VEVENT\n"; }

std::string todoFile(const std::vector<std::string>& todoLines) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VTODO\r\n";
  for (const std::string& line : todoLines) text += line + "\r\n";
  return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

ScopedZone::ScopedZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    saved_ = old;
  }
  setenv("TZ", zone, 1);
  // localtime_r() need not look at TZ again by itself, so each change is followed by tzset().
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
