// The reminders of the vdir store: read whole per list, changes staged in memory, committed as one crash-safe batch.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "eventstore/answer_threads.h"
#include "eventstore/reminder_store.h"
#include "eventstore/staging_ledger.h"
#include "eventstore/vdir/names.h"
#include "eventstore/vdir/store_writer.h"

namespace kivo {

struct VdirCore;
struct VdirReminderCore;
struct VdirItemState;
struct VdirStagedChange;

// Each reminder is a VTODO in an item file of its list. A commit writes
// every staged change or none: it is refused, writing nothing, when a file
// changed or went since it was read (StoreWriter).
class VdirReminders {
 public:
  explicit VdirReminders(std::shared_ptr<VdirCore> store);
  ~VdirReminders();  // waits for the fetches still running
  VdirReminders(const VdirReminders&) = delete;
  VdirReminders& operator=(const VdirReminders&) = delete;

  void fetch(const std::string& listId, ReminderStore::FetchHandler handler);
  ReminderRef newReminder();
  Status save(const ReminderRef& reminder);
  Status remove(const ReminderRef& reminder);
  Status commit();

 private:
  bool listExists(const ListPath& list);
  Status stageRefusal(const ReminderRef& reminder, Status why);
  void rememberCommitted(std::vector<VdirStagedChange>& changes, Batch& batch);

  std::shared_ptr<VdirCore> store_;
  std::shared_ptr<VdirReminderCore> core_;
  std::unordered_set<std::string> existingLists_;
  std::unique_ptr<StagingLedger<VdirItemState, VdirStagedChange>> staged_;
  AnswerThreads fetches_;
};

}  // namespace kivo
