/*
 * Turns internet date-time text into an instant and an instant back into UTC text. Parsing walks
 * the text once with a Reader, which checks only its shape, then checks the ranges of date and
 * time and counts seconds since 1970. parseISO tries the two forms in turn, with and without a
 * fraction. Formatting cuts to whole seconds, refuses what four year digits cannot show, and
 * splits the rest into a day and a second of that day.
 */
#include "calendar/iso8601.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kivo {
namespace {

// Reads the text left to right; every read either consumes what it expects
// or leaves the reader failed.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  // Exactly `count` ASCII digits.
  std::optional<int> digits(int count) {
    // The callers ask for at most four digits, so the value stays within 9999. A failed read may
    // already have moved past some digits, so the caller has to give up rather than try another
    // read.
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  // One of the characters of `accepted`; gives which one.
  std::optional<char> oneOf(std::string_view accepted) {
    if (pos_ >= text_.size() || accepted.find(text_[pos_]) == std::string_view::npos) return std::nullopt;
    return text_[pos_++];
  }

  // One or more digits after the separator, as a fraction of a second.
  // Digits past the ninth are read but are below a nanosecond.
  std::optional<double> fraction() {
    std::int64_t nanoseconds = 0;
    int read = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (read < 9) nanoseconds = nanoseconds * 10 + (text_[pos_] - '0');
      ++read;
      ++pos_;
    }
    if (read == 0) return std::nullopt;
    // Pads to nine digits: ".25" is read as 25 with two digits, and seven more factors of ten make
    // it 250000000 ns, or 0.25 s.
    for (int i = read; i < 9; ++i) nanoseconds *= 10;
    return static_cast<double>(nanoseconds) / 1e9;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr std::int64_t kSecondsPerDay = 86400;
// 0001-01-01T00:00:00Z and the second after 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstWritable = -62135596800;
constexpr std::int64_t kPastLastWritable = 253402300800;

}  // namespace

std::optional<Instant> parseInternetDateTime(std::string_view text, FractionalSeconds fraction) {
  Reader in(text);
  std::optional<int> year = in.digits(4);
  if (!year || !in.oneOf("-")) return std::nullopt;
  std::optional<int> month = in.digits(2);
  if (!month || !in.oneOf("-")) return std::nullopt;
  std::optional<int> day = in.digits(2);
  if (!day || !in.oneOf("Tt")) return std::nullopt;
  std::optional<int> hour = in.digits(2);
  if (!hour || !in.oneOf(":")) return std::nullopt;
  std::optional<int> minute = in.digits(2);
  if (!minute || !in.oneOf(":")) return std::nullopt;
  std::optional<int> second = in.digits(2);
  if (!second) return std::nullopt;

  double subSecond = 0;
  // With Absent, a point is left unread and then fails as a zone, so no text is read by both
  // forms.
  if (fraction == FractionalSeconds::Required) {
    if (!in.oneOf(".")) return std::nullopt;
    std::optional<double> value = in.fraction();
    if (!value) return std::nullopt;
    subSecond = *value;
  }

  std::optional<char> zone = in.oneOf("Zz+-");
  if (!zone) return std::nullopt;
  int offsetSeconds = 0;
  if (*zone == '+' || *zone == '-') {
    std::optional<int> offsetHours = in.digits(2);
    if (!offsetHours || !in.oneOf(":")) return std::nullopt;
    std::optional<int> offsetMinutes = in.digits(2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // Positive east of UTC, and subtracted below: 10:00 at +02:00 is 36000 - 7200 = 28800, or
    // 08:00Z.
    offsetSeconds = (*offsetHours * 60 + *offsetMinutes) * 60 * (*zone == '-' ? -1 : 1);
  }
  if (!in.done()) return std::nullopt;

  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Must come before the conversion to sys_days, which gives no meaningful day for a date such as
  // 31 April. Lower bounds need no test for the time, as digits alone cannot give a negative
  // number.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Whole seconds are summed as integers and the fraction is added last, so a time before 1970
  // works too: -1 + 0.5 gives -0.5.
  std::int64_t wholeSeconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  return Instant(Seconds(static_cast<double>(wholeSeconds) + subSecond));
}

std::optional<Instant> parseISO(std::string_view text) {
  if (std::optional<Instant> instant = parseInternetDateTime(text, FractionalSeconds::Required)) return instant;
  return parseInternetDateTime(text, FractionalSeconds::Absent);
}

std::optional<std::string> formatUtcSeconds(Instant instant) {
  double seconds = std::floor(instant.time_since_epoch().count());
  // Written this way round, a NaN fails the test too.
  if (!(seconds >= static_cast<double>(kFirstWritable) && seconds < static_cast<double>(kPastLastWritable)))
    return std::nullopt;
  // The range test above guarantees that the value fits the integer.
  auto whole = static_cast<std::int64_t>(seconds);
  std::int64_t days = whole / kSecondsPerDay;
  std::int64_t secondOfDay = whole % kSecondsPerDay;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
  // that is day 0 and second -1, corrected to day -1 and second 86399, which is
  // 1969-12-31T23:59:59Z.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60));
  return std::string(text);
}

}  // namespace kivo
