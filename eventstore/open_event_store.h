#pragma once

#include <memory>

#include "common/settings.h"
#include "eventstore/event_store.h"

namespace kivo {

// The backends that can hold the user's reminders and events.
enum class StoreBackend {
  Vdir,  // a vdir tree of iCalendar files at settings.storeRoot
};

// The backend the settings choose. Only the vdir tree exists so far; a
// [store] backend key will choose among several.
StoreBackend chosenBackend(const Settings& settings);

// The event store of this run: the chosen backend behind the privacy
// settings (withPrivacySettings()). Opening touches nothing; the access
// request does what the backend needs.
std::unique_ptr<EventStore> openEventStore(const Settings& settings);

}  // namespace kivo
