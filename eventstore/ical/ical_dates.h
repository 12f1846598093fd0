// iCalendar dates and date-times for any year 1 through 9999, written and read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "eventstore/date_components.h"
#include "eventstore/instant.h"
#include "common/status.h"

namespace kivo {

// Dates and date-times in iCalendar text, for any year 1 through 9999
// (libical refuses some above 3000, so these are written and read here).

// The DUE line for the components, unfolded and without line end:
// "DUE;VALUE=DATE:20240501", "DUE:20240501T080000", "...Z" for UTC,
// "DUE;TZID=Europe/Berlin:...". Fails for a date that does not exist, a
// year outside 1..9999, or a zone on a date without a time.
Result<std::string> dueLine(const DateComponents& due);

// An absolute alarm trigger, "TRIGGER;VALUE=DATE-TIME:20240501T080000Z".
Result<std::string> absoluteTriggerLine(Instant instant);

// A DATE ("20240501") or DATE-TIME ("20240501T080000" with an optional "Z")
// value as it is written, with the second when present; nothing for any
// other text or a date that does not exist.
struct DateText {
  DateComponents components;  // year..second; no zone
  bool isDate = false;
  bool isUtc = false;
};
std::optional<DateText> parseDateText(std::string_view value);

// The instant of a UTC date-time.
Instant instantOfUtc(const DateComponents& components);

}  // namespace kivo
