// The user's store of reminders and events as one backend provides it, and its access request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "eventstore/event_query.h"
#include "eventstore/reminder_store.h"

namespace kivo {

enum class EntityType { Event, Reminder };

// The user's store of reminders and calendar events, as one backend
// provides it: one object per run serves the access request and every later
// call. Calls are made from one thread (the main thread); the asynchronous
// operations answer on another thread.
class EventStore : public ReminderStore, public EventQuery {
 public:
  // Access handler: the access flag and, possibly, an error (which callers
  // may ignore; only the flag counts).
  using AccessHandler = std::function<void(bool granted, std::optional<std::string> error)>;

  // Asks for access to one kind of entry and returns at once. The handler is
  // called at most once, later, on a thread other than the caller's; a store
  // whose user never answers never calls it. The handler must stay callable
  // for as long as the store lives.
  //
  // Access to reminders may prepare the store for writing (create a fresh
  // one, finish what an interrupted commit left). Access to events writes
  // nothing: a store that does not exist yet is one without calendars.
  // The user's privacy settings are not the backend's to check: see
  // openEventStore().
  virtual void requestAccess(EntityType type, AccessHandler handler) = 0;
};

}  // namespace kivo
