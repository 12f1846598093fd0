#pragma once

#include <memory>

#include "common/settings.h"
#include "eventstore/event_store.h"

namespace kivo {

// The event store over a vdir tree of iCalendar files at settings.storeRoot:
// <root>/<account>/<collection>/<item>.ics, shared with khal, todoman and
// vdirsyncer. Opening touches no file; the access request checks the
// privacy settings and the tree (creating a fresh store with a local
// account when the root does not exist yet) on its own thread.
std::unique_ptr<EventStore> openVdirStore(const Settings& settings);

}  // namespace kivo
