// What the vdir store's front and its reminders share: settings, file layer, opening checks and recovery.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/settings.h"
#include "common/status.h"
#include "eventstore/local_time.h"
#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/problem_report.h"
#include "eventstore/vdir/store_tree.h"
#include "eventstore/vdir/store_writer.h"

namespace kivo {

// Everything the store's threads share; they hold it by shared_ptr, so a
// handler that runs late never reaches freed memory.
struct VdirCore {
  Settings settings;
  std::shared_ptr<FileSystem> files;
  std::function<std::string()> newUnique;
  std::function<std::time_t()> now;
  int fetchThreads = 2;
  std::shared_ptr<const LocalTime> localTime;
  std::unique_ptr<ProblemReport> report;

  std::mutex mutex;  // guards what follows
  bool recovered = false;
  std::optional<std::uint64_t> zone;

  // How this run uses the caches under the settings' cache directory.
  CacheOptions cacheOptions();
  // The fingerprint of the user's zone (item_index.h), computed once.
  std::uint64_t zoneContext();

  const std::filesystem::path& root() const { return settings.storeRoot; }
  StoreTree tree() { return StoreTree(*files, root(), *report); }
  StoreWriter writer() { return StoreWriter(*files, root(), newUnique, *report); }

  // Rolls forward what a killed commit left, once per store.
  Status ensureRecovered();
  // Whatever keeps the store closed is named: the host only hears "denied".
  Status openForAccess();
  // Events are only read: nothing is created, locked or recovered, and a
  // root that does not exist yet is a store without calendars.
  Status openForReading();

 private:
  Status checkReadable();
  Status prepareForAccess();
};

}  // namespace kivo
