// The event store over a vdir tree of iCalendar files.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/problem_sink.h"
#include "common/settings.h"
#include "eventstore/event_store.h"
#include "eventstore/local_time.h"
#include "eventstore/vdir/file_system.h"

namespace kivo {

// The event store over a vdir tree of iCalendar files at settings.storeRoot:
// <root>/<account>/<collection>/<item>.ics, shared with khal, todoman and
// vdirsyncer. Opening touches no file; the access request checks the tree
// on its own thread. For reminders it prepares the store for writing: a
// fresh store with a local account when the root does not exist yet, and
// what an interrupted commit left finished. For events it only checks that
// the tree can be read. The privacy settings are not checked here; the
// store that openEventStore() opens checks them in front of this one.
std::unique_ptr<EventStore> openVdirStore(const Settings& settings);

// What tests replace: the file layer, the source of unique names (UIDs,
// temporary and directory names; random UUIDs by default) and the clock.
struct VdirStoreOptions {
  std::shared_ptr<FileSystem> fileSystem;
  std::function<std::string()> newUnique;
  std::function<std::time_t()> now;
  // Threads that read and parse files during a fetch.
  int fetchThreads = 2;
  // The user's time zone, for floating and all-day event times; the
  // system's (TZ or /etc/localtime) when unset.
  std::shared_ptr<const LocalTime> localTime;
  // Receives each line naming a damaged file, a refusal or a repair;
  // standard error ("<program>: ...") when unset.
  ProblemSink report;
};
std::unique_ptr<EventStore> openVdirStore(const Settings& settings, VdirStoreOptions options);

}  // namespace kivo
