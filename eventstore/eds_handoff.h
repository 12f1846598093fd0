// The tools' builds without the EDS libraries, and how they hand a run that chooses EDS to the builds with them.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "eventstore/event_store.h"

namespace kivo {

// Where the EDS build of the tool `toolName` ("kivo-reminders") is looked
// for, beside an executable in `executableDirectory`, in the order tried:
// the installed layout (/usr/libexec/kivo/kivo-reminders-eds for
// /usr/bin/), then the build tree (the same directory).
std::vector<std::filesystem::path> edsBuildPaths(const std::filesystem::path& executableDirectory,
                                                 std::string_view toolName);

// The store of a run of the tool's build without the EDS backend, which so
// spares every vdir run the loading of libecal and the 40 libraries it
// brings. When the settings choose EDS, this process becomes the tool's EDS
// build (execv), with the same `argv` and the same standard streams, and
// the call does not return: nothing may have been read from standard input
// yet. That build is found only beside this executable (edsBuildPaths()),
// never through PATH or the environment. When it is missing or cannot be
// started, the store denies access and says why on standard error. Other
// settings give openEventStore()'s store.
std::unique_ptr<EventStore> openStoreOrHandOverToEds(const Settings& settings, std::string_view toolName,
                                                     char* const argv[]);

}  // namespace kivo
