// The states a store handed out behind its reminders, to recognise its own.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "eventstore/reminder.h"

namespace kivo {

// The states a store handed out behind its reminders' storeState, held
// weakly: a reminder whose state this store did not issue (another store's,
// or one a caller made up) is recognised and refused, and a state no
// reminder holds any more is forgotten. Safe to use from several threads.
template <typename State>
class IssuedStates {
 public:
  std::shared_ptr<const State> issue(State state) {
    auto shared = std::make_shared<const State>(std::move(state));
    std::lock_guard lock(mutex_);
    issued_[shared.get()] = shared;
    return shared;
  }

  // Registers states handed out together; forgets those no reminder holds
  // any more.
  void issueAll(const std::vector<std::shared_ptr<const State>>& states) {
    std::lock_guard lock(mutex_);
    std::erase_if(issued_, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& state : states) issued_[state.get()] = state;
  }

  // The state behind the reminder's storeState, if it was issued here.
  std::shared_ptr<const State> stateOf(const Reminder& reminder) {
    if (!reminder.storeState) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = issued_.find(reminder.storeState.get());
    if (found == issued_.end()) return nullptr;
    std::shared_ptr<const State> state = found->second.lock();
    return state.get() == reminder.storeState.get() ? state : nullptr;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const void*, std::weak_ptr<const State>> issued_;
};

}  // namespace kivo
