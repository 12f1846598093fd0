// EDS sources as the store's accounts, lists, colours and search bounds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventstore/instant.h"
#include "eventstore/reminder_store.h"

namespace kivo {

// The account type of a source's parent, from the backend that serves it:
// the built-in local parent ("local-stub") is the local account; a parent
// or collection served by CalDAV or WebDAV is a CalDAV account, whoever
// set it up; any other (Google, Exchange, ...) is another kind.
AccountType accountTypeOfBackend(std::string_view parentUid, std::string_view backendName);

// A source colour "#rrggbb" (alpha 1) or "#rrggbbaa" as components 0..1,
// read as the vdir store reads its collections' colours; nothing for any
// other text.
std::optional<std::vector<double>> colorComponentsOf(std::string_view color);

// The search expression that reads every component that may touch
// [start, end) on EDS. The service compares floating and all-day values as
// if they were UTC, so the bounds are widened by a day and a half on each
// side; the caller's own expansion keeps only what touches the window.
// With `outsideSeries`, only the components that are no part of a series
// (those everySeriesQuery() does not read); the service then also skips
// expanding each series' rule against the window.
std::string widenedTimeRangeQuery(Instant start, Instant end, bool outsideSeries = false);

// The search expression that reads every part of every series: each
// component with a recurrence rule, recurrence dates or a RECURRENCE-ID,
// whatever range the service thinks the series covers.
std::string everySeriesQuery();

}  // namespace kivo
