/*
 * Translates between the service's text forms and the store's own values: backend names to account
 * types, colour text to components, and time ranges to search expressions. The functions keep no
 * state, and the time query is built by widening the range first and then writing each end as
 * clamped UTC text.
 */
#include "eventstore/eds/source_mapping.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace kivo {
namespace {

// Far more than any zone offset plus the service's own reading of floating
// times as UTC.
constexpr Seconds kWidening = std::chrono::hours(36);

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTC date-time text as the search language's make-time reads it. Years
// outside 1..9999 are clamped: the service reads nothing else.
std::string utcText(Instant instant) {
  using namespace std::chrono;
  const sys_seconds lowest = sys_days(year(1) / January / 1);
  // Midnight at the start of the last day, so later times on that day are clamped back to it.
  const sys_seconds highest = sys_days(year(9999) / December / 31);
  if (instant < Instant(lowest)) instant = Instant(lowest);
  if (instant > Instant(highest)) instant = Instant(highest);
  // floor rounds towards the past also before 1970, so half a second before the epoch becomes
  // 19691231T235959Z and the time of day is never negative.
  const sys_seconds at = floor<seconds>(instant);
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace

AccountType accountTypeOfBackend(std::string_view parentUid, std::string_view backendName) {
  if (parentUid == "local-stub" || backendName == "local") return AccountType::Local;
  if (backendName == "caldav" || backendName == "webdav") return AccountType::CalDAV;
  return AccountType::Other;
}

// Gives red, green, blue and alpha from 0 to 1, with alpha 1 when the text has none: "#ff8000"
// becomes 1, 128/255, 0, 1. Colour names and short forms such as "#f80" give nothing.
std::optional<std::vector<double>> colorComponentsOf(std::string_view color) {
  while (!color.empty() && std::isspace(static_cast<unsigned char>(color.back()))) color.remove_suffix(1);
  while (!color.empty() && std::isspace(static_cast<unsigned char>(color.front()))) color.remove_prefix(1);
  // The size test comes first so that empty text is never indexed; it also leaves an even number
  // of digits, which keeps color[i + 1] in range below.
  if ((color.size() != 7 && color.size() != 9) || color[0] != '#') return std::nullopt;
  std::vector<double> components;
  for (size_t i = 1; i < color.size(); i += 2) {
    int high = hexDigit(color[i]);
    int low = hexDigit(color[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    components.push_back((high * 16 + low) / 255.0);
  }
  if (components.size() == 3) components.push_back(1.0);
  return components;
}

// The result can include components outside start..end, so it is a first selection only. For 10
// May 00:00 to 11 May 00:00 UTC it asks for 8 May 12:00 to 12 May 12:00.
std::string widenedTimeRangeQuery(Instant start, Instant end, bool outsideSeries) {
  std::string range = "(occur-in-time-range? (make-time \"" + utcText(start - kWidening) + "\") (make-time \"" +
                      utcText(end + kWidening) + "\"))";
  // The service evaluates "and" from the left and stops at the first false.
  return outsideSeries ? "(and (not " + everySeriesQuery() + ") " + range + ")" : range;
}

std::string everySeriesQuery() { return "(has-recurrences?)"; }

}  // namespace kivo
