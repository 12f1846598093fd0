// The internet date-time form of the query window's bounds, read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "eventstore/instant.h"

namespace kivo {

// The internet date-time form of the window's bounds:
//
//   2024-05-01T08:00:00Z   2024-05-01T10:00:00.5+02:00
//
// four-digit year, dashes in the date, colons in the time, 'T' between
// them, and a zone that is required: 'Z' or a signed offset +HH:MM / -HH:MM.
// Read strictly beyond that, with these choices where the form leaves room:
//   - 't' and 'z' may be lower case (internet date-times allow it);
//   - a fraction has one or more digits, all read; digits past the ninth
//     are below a nanosecond and do not change the instant;
//   - every field is range-checked: month 1-12, the month's own last day
//     (leap years included), hour 0-23, minute and second 0-59 (no leap
//     second: the system clock has none), offset hours 0-23 and minutes 0-59;
//     years 0000 to 9999 (0000 is 1 BC, as the proleptic Gregorian
//     calendar counts);
//   - nothing else is accepted: no offset without its colon, no space in
//     place of the 'T', no surrounding blanks, no comma before a fraction.
enum class FractionalSeconds { Required, Absent };

// One parse attempt: the form with a fraction on the seconds (Required) or
// the form without one (Absent). Nothing when the text is not that form.
std::optional<Instant> parseInternetDateTime(std::string_view text, FractionalSeconds fraction);

// The tool's reading of a bound: the form with a fraction first, then the
// form without; nothing when neither reads the text. Keeps the sub-second
// part of the instant.
std::optional<Instant> parseISO(std::string_view text);

// An instant as records show it: UTC, whole seconds (the fraction is cut
// off, towards the past), as in 2024-05-01T06:00:00Z. Nothing for an
// instant outside 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z, or not
// finite: a wider year has no four-digit form that readers of this form
// would accept.
std::optional<std::string> formatUtcSeconds(Instant instant);

}  // namespace kivo
