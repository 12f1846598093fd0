// The changes a store stages until its commit, and the checks that open every save and removal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "eventstore/issued_states.h"
#include "eventstore/reminder.h"

namespace kivo {

// One staged change per reminder, in the order first staged: staging a
// reminder again replaces its change. `Change` names its reminder in a
// member `ReminderRef reminder`; `State` (what the store issued behind a
// reminder's storeState) says in `isNew` whether the reminder was made by
// newReminder() and never written. Used from the caller's thread only.
template <typename State, typename Change>
class StagingLedger {
 public:
  // `issued` outlives the ledger.
  explicit StagingLedger(IssuedStates<State>& issued) : issued_(issued) {}

  // The state behind a reminder about to be saved, or why it cannot be.
  Result<std::shared_ptr<const State>> openSave(const ReminderRef& reminder) {
    return stateOf(reminder, "no reminder to save");
  }

  // The same for a removal; nullptr when nothing is left to stage: a
  // reminder never written is forgotten, with any save staged for it.
  Result<std::shared_ptr<const State>> openRemoval(const ReminderRef& reminder) {
    Result<std::shared_ptr<const State>> state = stateOf(reminder, "no reminder to remove");
    if (state.isOk() && state.value()->isNew) {
      unstage(reminder.get());
      return std::shared_ptr<const State>();
    }
    return state;
  }

  void stage(Change change) {
    auto found = index_.find(change.reminder.get());
    if (found != index_.end()) {
      staged_[found->second] = std::move(change);
      return;
    }
    index_[change.reminder.get()] = staged_.size();
    staged_.push_back(std::move(change));
  }

  // Drops the reminder's staged change, if any: it is as the store holds it.
  void unstage(const Reminder* reminder) {
    auto found = index_.find(reminder);
    if (found == index_.end()) return;
    staged_.erase(staged_.begin() + static_cast<std::ptrdiff_t>(found->second));
    index_.clear();
    for (size_t i = 0; i < staged_.size(); ++i) index_[staged_[i].reminder.get()] = i;
  }

  // Every staged change, in order; the ledger is empty afterwards.
  std::vector<Change> takeAll() {
    std::vector<Change> all = std::move(staged_);
    staged_.clear();
    index_.clear();
    return all;
  }

 private:
  Result<std::shared_ptr<const State>> stateOf(const ReminderRef& reminder, const char* missing) {
    if (!reminder) return Status::invalid(missing);
    std::shared_ptr<const State> state = issued_.stateOf(*reminder);
    if (!state) return Status::invalid("the reminder does not belong to this store");
    return state;
  }

  IssuedStates<State>& issued_;
  std::vector<Change> staged_;
  std::unordered_map<const Reminder*, size_t> index_;
};

}  // namespace kivo
