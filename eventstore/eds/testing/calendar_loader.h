// Sources and calendar files put on a test's EDS session as another application would.
#pragma once

#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"

namespace kivo::edstest {

// Creates an enabled local calendar (or task list) source titled `title`
// with `color` ("#rrggbb", empty for none) and returns its UID; empty with
// `error` set when the registry refuses.
std::string createLocalSource(ESourceRegistry* registry, const char* extension, const std::string& title,
                              const std::string& color, std::string& error);

// Creates an enabled web calendar subscription (the "webcal" backend, as
// "On the Web" calendars are) titled `title` that reads the calendar file
// at `url`, and returns its UID; empty with `error` set when the registry
// refuses.
std::string createWebcalSource(ESourceRegistry* registry, const std::string& title, const std::string& url,
                               std::string& error);

// Imports iCalendar texts (VCALENDARs with their VTIMEZONEs, masters and
// overrides) into the calendar with this UID, as another application
// importing files would. False with `error` set on the first failure.
bool importCalendarTexts(ESourceRegistry* registry, const std::string& sourceUid,
                         const std::vector<std::string>& texts, std::string& error);

}  // namespace kivo::edstest
