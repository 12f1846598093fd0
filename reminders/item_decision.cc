#include "reminders/item_decision.h"

#include <cmath>

#include <glib.h>

#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/year_range.h"

namespace kivo {
namespace {

// The canonical decomposition (NFD) of `text`. g_utf8_normalize stops at
// NUL, so the pieces between NULs are normalised one by one; a piece that
// is not valid UTF-8 is kept as it is.
std::string decomposed(std::string_view text) {
  std::string result;
  for (;;) {
    size_t nul = text.find('\0');
    std::string_view piece = text.substr(0, nul);
    gchar* normal = g_utf8_normalize(piece.data(), static_cast<gssize>(piece.size()), G_NORMALIZE_NFD);
    if (normal != nullptr) {
      result += normal;
      g_free(normal);
    } else {
      result += piece;
    }
    if (nul == std::string_view::npos) return result;
    result.push_back('\0');
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

bool sameTitle(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // As a reminder can hold them: no NUL, a line break for CR.
  std::string storedA = normalizeText(a), storedB = normalizeText(b);
  return storedA == storedB || decomposed(storedA) == decomposed(storedB);
}

ReminderUpdate updateFor(const std::optional<std::string>& title, const std::optional<DateComponents>& due,
                         const std::string& itemTitle, const DateComponents& itemDue) {
  ReminderUpdate update;
  update.retitle = !title || !sameTitle(*title, itemTitle);
  update.redate = !due || *due != itemDue;
  return update;
}

std::optional<DateComponents> storableDue(Instant when, const LocalTime& localTime) {
  double seconds = std::floor(when.time_since_epoch().count());
  if (!(seconds >= kFirstSecond && seconds < kEndSecond)) return std::nullopt;
  DateComponents due = localTime.minuteComponents(when);
  if (!due.year || !isIcalYear(*due.year)) return std::nullopt;
  return due;
}

std::optional<double> dueMilliseconds(const std::optional<DateComponents>& due, const LocalTime& localTime) {
  if (!due) return std::nullopt;
  std::optional<Instant> instant = localTime.instantOf(*due);
  if (!instant) return std::nullopt;
  return instant->time_since_epoch().count() * 1000.0;
}

bool dueZoneCannotBeRead(const std::optional<DateComponents>& due, const LocalTime& localTime) {
  return due && due->timeZone && due->year && due->month && due->day && !localTime.instantOf(*due);
}

}  // namespace kivo
