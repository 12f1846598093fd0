// The store a tool opens: the backend the settings choose, behind the privacy gate.
#pragma once

#include <memory>
#include <string_view>

#include "common/settings.h"
#include "eventstore/event_store.h"

namespace kivo {

// The backends that can hold the user's reminders and events.
enum class StoreBackend {
  Vdir,     // a vdir tree of iCalendar files at settings.storeRoot
  Eds,      // the desktop's Evolution Data Server
  Unknown,  // a name no backend has: the store cannot be used
};

// The backend the settings choose ([store] backend; vdir by default).
StoreBackend chosenBackend(const Settings& settings);

// The event store of this run: the chosen backend behind the privacy
// settings (withPrivacySettings()). Opening touches nothing; the access
// request does what the backend needs. An unknown backend name gives a
// store that denies access and says why: falling back to the vdir tree
// would put the user's reminders where the applications they chose never
// show them. So does backend=eds in kivo_openstore, the library without the
// EDS backend: the tools' builds that link it hand such a run over to their
// EDS builds first (openToolStore()), which link kivo_openstore_eds.
std::unique_ptr<EventStore> openEventStore(const Settings& settings);

// The store of a run of the tool `toolName` ("kivo-reminders") started with
// `argv`. In the EDS builds (kivo_openstore_eds) it is openEventStore().
// The builds without EDS (kivo_openstore, eds_handoff.cc) spare every vdir
// run the loading of libecal and the 40 libraries it brings: when the
// settings choose EDS, the process becomes the tool's EDS build (execv),
// with the same `argv` and standard streams, and the call does not return,
// so nothing may have been read from standard input yet. That build is
// found only beside this executable (in ../libexec/kivo/ as installed, else
// in the same directory), never through PATH or the environment; when it
// is missing or cannot be started, the store denies access and says why on
// standard error.
std::unique_ptr<EventStore> openToolStore(const Settings& settings, std::string_view toolName, char* const argv[]);

}  // namespace kivo
