// The event store over the session's Evolution Data Server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/problem_sink.h"
#include "common/settings.h"
#include "eventstore/event_store.h"
#include "eventstore/local_time.h"

namespace kivo {

// What tests replace.
struct EdsStoreOptions {
  // The user's time zone for floating and all-day times and its name as
  // the service knows it; the system's (TZ or /etc/localtime) when unset.
  std::shared_ptr<const LocalTime> localTime;
  std::string localZoneName;
  // Receives each line naming a problem; standard error ("<program>: ...")
  // when unset.
  ProblemSink report;
  // Where the undo records of commits are kept; $XDG_STATE_HOME/kivo when
  // empty.
  std::filesystem::path stateDirectory;
};

// The event store over the session's Evolution Data Server. Opening touches
// nothing; the access request connects to the source registry on a thread
// of its own and is denied, saying why on standard error, when the registry
// cannot be reached; a registry that is there but never answers leaves the
// request unanswered, so the caller's wait for access decides. Events are
// read from every enabled calendar, reminders from the enabled task lists
// (see eds_reminders.h for what a commit guarantees on this store).
std::unique_ptr<EventStore> openEdsStore(const Settings& settings, EdsStoreOptions options = {});

}  // namespace kivo
