// The reminders of EDS's task lists: read per list, staged in memory, committed with an undo record.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/problem_sink.h"
#include "eventstore/answer_threads.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/reminder_store.h"
#include "eventstore/staging_ledger.h"

namespace kivo {

struct EdsReminderOptions {
  // The user's zone as the service knows it, for all-day and floating values.
  std::string localZoneName;
  std::function<std::time_t()> now;  // the clock for stamps; time() when unset
  // Receives each line naming a problem; nothing is said when unset.
  ProblemSink report;
  // Where the undo records of commits are kept; CommitRecords'
  // default ($XDG_STATE_HOME/kivo) when empty.
  std::filesystem::path stateDirectory;
};

struct EdsReminderCore;
struct EdsItemState;
struct EdsStagedChange;

// The reminders of the service's task lists, with the same VTODO mapping as
// the vdir store: read whole per list, changes staged in memory, and a
// commit that first checks every affected object against what was read.
//
// The guarantee differs from the vdir store's: the service has no
// transaction. The commit refuses, writing nothing, when an affected task
// changed, went or appeared since it was read, or a list is read-only;
// then it writes with several calls (per list: the zones, the creations,
// the changes, the removals), each made durable at once. So that a crash
// or a failure between two calls leaves no half commit for good, an undo
// record of the commit is put in place before the first write and removed
// after the last; a commit that fails undoes itself at once when the
// service still answers, and the next fetch of a list undoes any commit
// that left its record behind (eds_commit_undo.h). Another program writing
// between the check and the writes can still be overwritten.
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
  std::shared_ptr<EdsReminderCore> core_;
  std::unique_ptr<StagingLedger<EdsItemState, EdsStagedChange>> staged_;
  // The definitions of the zones staged changes need, by TZID.
  std::unordered_map<std::string, std::string> zoneTexts_;
  AnswerThreads fetches_;
};

}  // namespace kivo
