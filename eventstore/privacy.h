// The store as the user's privacy settings allow it, in front of every backend.
#pragma once

#include <memory>

#include "common/settings.h"
#include "eventstore/event_store.h"

namespace kivo {

// The store as the user's privacy settings allow it, whatever the backend:
// a request for access to reminders or events that the settings deny is
// answered "denied" (once, on a thread of its own) without reaching the
// backend, which so never prepares or touches the store for it. A settings
// file that could not be read has set its switches to deny already. Every
// other call goes to the backend.
std::unique_ptr<EventStore> withPrivacySettings(std::unique_ptr<EventStore> backend, const Settings& settings);

}  // namespace kivo
