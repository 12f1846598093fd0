/*
 * Exercises the ledger on its own, with minimal state and change types and no store behind it. The
 * fixture's issuer makes the states that the ledger later looks up, so a reminder from issue()
 * passes the opening checks, while one from elsewhere is refused. Staged changes are read back
 * through takeAll(), which also empties the ledger.
 */
#include "eventstore/staging_ledger.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct LedgerState {
  bool isNew = false;
};

// The ledger keys on `reminder`; `what` is a label that tells a change from the one it replaced.
struct LedgerChange {
  ReminderRef reminder;
  std::string what;
};

class StagingLedgerTest : public ::testing::Test {
 protected:
  ReminderRef issue(bool isNew) {
    auto reminder = std::make_shared<Reminder>();
    reminder->storeState = issued.issue(LedgerState{isNew});
    return reminder;
  }

  static std::vector<std::string> whats(const std::vector<LedgerChange>& changes) {
    std::vector<std::string> result;
    for (const LedgerChange& change : changes) result.push_back(change.what);
    return result;
  }

  // Declared before the ledger, which keeps a reference to it: members are destroyed in reverse
  // order, so the issuer outlives the ledger.
  IssuedStates<LedgerState> issued;
  StagingLedger<LedgerState, LedgerChange> ledger{issued};
};

TEST_F(StagingLedgerTest, OneChangePerReminderInTheOrderFirstStaged) {
  ReminderRef first = issue(false), second = issue(false), third = issue(false);
  ledger.stage({first, "first"});
  ledger.stage({second, "second"});
  ledger.stage({third, "third"});
  ledger.stage({first, "first again"});
  // Erasing position 1 moves the third change from 2 to 1, so its index entry has to move too.
  ledger.unstage(second.get());
  ledger.stage({third, "third again"});  // the index still finds it after the unstage
  EXPECT_EQ(whats(ledger.takeAll()), (std::vector<std::string>{"first again", "third again"}));
  EXPECT_TRUE(ledger.takeAll().empty()) << "taking empties the ledger";
}

TEST_F(StagingLedgerTest, OpeningChecksRefuseWhatThisStoreDidNotIssue) {
  IssuedStates<LedgerState> otherStore;
  auto foreign = std::make_shared<Reminder>();
  foreign->storeState = otherStore.issue(LedgerState{});
  auto madeUp = std::make_shared<Reminder>();
  // A state from another issuer, a storeState never set, and no reminder at all.
  for (const ReminderRef& reminder : {foreign, madeUp, ReminderRef()}) {
    EXPECT_EQ(ledger.openSave(reminder).status().code(), StatusCode::Invalid);
    EXPECT_EQ(ledger.openRemoval(reminder).status().code(), StatusCode::Invalid);
  }
  ReminderRef ours = issue(false);
  ASSERT_TRUE(ledger.openSave(ours).isOk());
  EXPECT_EQ(ledger.openSave(ours).value().get(), ours->storeState.get());
}

TEST_F(StagingLedgerTest, RemovingANewReminderForgetsItsStagedSave) {
  ReminderRef fresh = issue(true), stored = issue(false);
  ledger.stage({fresh, "create"});
  ledger.stage({stored, "update"});
  Result<std::shared_ptr<const LedgerState>> freshRemoval = ledger.openRemoval(fresh);
  ASSERT_TRUE(freshRemoval.isOk());
  EXPECT_EQ(freshRemoval.value(), nullptr) << "nothing left to stage";
  Result<std::shared_ptr<const LedgerState>> storedRemoval = ledger.openRemoval(stored);
  ASSERT_TRUE(storedRemoval.isOk());
  EXPECT_NE(storedRemoval.value(), nullptr) << "a stored reminder's removal is staged by the caller";
  EXPECT_EQ(whats(ledger.takeAll()), (std::vector<std::string>{"update"}));
}

}  // namespace
}  // namespace kivo
