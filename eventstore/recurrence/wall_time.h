// Wall-clock times as seconds on a plain grid, compared and shifted without a zone.
#pragma once

#include <cstdint>

#include <libical/ical.h>

#include "eventstore/instant.h"

namespace kivo {

// Wall-clock times (the fields of an iCalendar value, no zone) as seconds on
// a plain grid of 86,400 per day from 1970-01-01T00:00:00, so that they can
// be compared, shifted and rounded without a time zone.

int64_t daysFromCivil(int64_t year, int month, int day);
int64_t wallSeconds(const icaltimetype& wall);
// The wall-clock time at `seconds`; for a date, the day that holds it.
icaltimetype wallFromSeconds(int64_t seconds, bool isDate);
// The fields of `instant` in UTC, whole seconds (rounded down).
int64_t utcWallSeconds(Instant instant);

constexpr int64_t kSecondsPerDay = 86'400;

}  // namespace kivo
