/*
 * Checks the choice of an account for a new list, and then the search for the tool's list with its
 * creation as the fallback. The first part is a table over plain values. The second runs on an
 * in-memory store and counts calls, to show when a list is created and that creating one needs no
 * commit.
 */
#include "reminders/list_resolution.h"

#include <gtest/gtest.h>

#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

TEST(AccountForNewList, Fallbacks) {
  const Account local{"local", AccountType::Local}, calDav{"dav", AccountType::CalDAV},
      calDav2{"dav2", AccountType::CalDAV}, exchange{"exchange", AccountType::Other};
  // The `exchange` account has type Other, which the search by type does not look for, so it can
  // only be chosen through a default list that names it.
  const ReminderList inExchange{"l1", "Inbox", "exchange"}, withoutAccount{"l2", "Inbox", std::nullopt};
  struct Case {
    const char* what;
    std::optional<ReminderList> defaultList;
    std::vector<Account> accounts;
    std::optional<std::string> expected;
  } cases[] = {
      {"default list's account, whatever its type", inExchange, {calDav, local, exchange}, "exchange"},
      {"default list without account: first CalDAV", withoutAccount, {local, calDav, calDav2}, "dav"},
      {"CalDAV before local whatever the order", std::nullopt, {local, exchange, calDav}, "dav"},
      {"local when no CalDAV", std::nullopt, {exchange, local}, "local"},
      {"only other types", std::nullopt, {exchange}, std::nullopt},
      {"no accounts", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(accountForNewList(c.defaultList, c.accounts), c.expected) << c.what;
}

class KivodekList : public ::testing::Test {
 protected:
  // With both types present, a new list goes to "dav" unless a default list names another account,
  // although "local" was added first.
  void SetUp() override {
    store.addAccount(Account{"local", AccountType::Local});
    store.addAccount(Account{"dav", AccountType::CalDAV});
  }
  MemoryStore store;
};

TEST_F(KivodekList, FirstListWithExactlyTheTitle) {
  // Two near misses, one in case and one by a trailing space, stand before the right list and must
  // be passed over.
  store.addList("kivodek", "dav");
  store.addList("KivoDek ", "dav");
  ReminderList first = store.addList("KivoDek", "local");
  store.addList("KivoDek", "dav");
  std::optional<ReminderList> found = kivodekList(store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->identifier, first.identifier);
  EXPECT_EQ(store.callCount("saveNewReminderList"), 0);
  // The four lists added above and no fifth.
  EXPECT_EQ(store.committedLists().size(), 4u);
}

TEST_F(KivodekList, CreatesTheListWhenOnlyLookAlikesExist) {
  store.addList(" KivoDek", "local");
  store.addList("KIVODEK", "local");
  ReminderList inbox = store.addList("Inbox", "local");
  // Without this default the CalDAV account would be chosen; the inbox lies in "local", so the new
  // list must follow it there.
  store.setDefaultList(inbox.identifier);
  std::optional<ReminderList> created = kivodekList(store);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->title, "KivoDek");
  EXPECT_EQ(created->accountIdentifier, "local") << "the default list's account, not the CalDAV one";
  ASSERT_EQ(store.committedLists().size(), 4u) << "saved at once, before any commit";
  EXPECT_EQ(store.committedLists().back().identifier, created->identifier);
  EXPECT_EQ(store.callCount("commit"), 0);
}

TEST_F(KivodekList, NoneWhenNoAccountFitsOrTheSaveFails) {
  MemoryStore onlyOther;
  onlyOther.addAccount(Account{"exchange", AccountType::Other});
  EXPECT_FALSE(kivodekList(onlyOther));
  EXPECT_EQ(onlyOther.callCount("saveNewReminderList"), 0) << "nothing is created";

  // This store has accounts that fit, so the save is reached and its failure is what leaves
  // nothing. The count of one shows that it is not tried again.
  store.failListSaves();
  EXPECT_FALSE(kivodekList(store));
  EXPECT_EQ(store.callCount("saveNewReminderList"), 1);
  EXPECT_TRUE(store.committedLists().empty());
}

}  // namespace
}  // namespace kivo
