#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/reminder_store.h"

namespace kivo {

struct EdsReminderOptions {
  // The user's zone as the service knows it, for all-day and floating values.
  std::string localZoneName;
  std::function<std::time_t()> now;  // the clock for stamps; time() when unset
};

struct EdsReminderCore;
struct EdsStagedChange;

// The reminders of the service's task lists, with the same VTODO mapping as
// the vdir store: read whole per list, changes staged in memory, and a
// commit that first checks every affected object against what was read.
//
// The guarantee differs from the vdir store's: the service has no
// transaction. The commit refuses, writing nothing, when an affected task
// changed, went or appeared since it was read; but then it writes with
// several calls (per list: the zones, the creations, the changes, the
// removals), each made durable at once, so a crash or a failure between
// two calls, or another program writing between the check and the writes,
// can leave part of a commit written.
class EdsReminders {
 public:
  explicit EdsReminders(EdsReminderOptions options);
  ~EdsReminders();  // waits for the fetches still running
  EdsReminders(const EdsReminders&) = delete;
  EdsReminders& operator=(const EdsReminders&) = delete;

  // The registry the lists are found in; a reference is kept.
  void attach(ESourceRegistry* registry);

  void fetch(const std::string& listUid, ReminderStore::FetchHandler handler);
  ReminderRef newReminder();
  Status save(const ReminderRef& reminder);
  Status remove(const ReminderRef& reminder);
  Status commit();

 private:
  void stage(EdsStagedChange change);
  void unstage(const Reminder* reminder);

  std::shared_ptr<EdsReminderCore> core_;
  std::vector<EdsStagedChange> staged_;
  std::unordered_map<const Reminder*, size_t> stagedIndex_;
  // The definitions of the zones staged changes need, by TZID.
  std::unordered_map<std::string, std::string> zoneTexts_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

}  // namespace kivo
