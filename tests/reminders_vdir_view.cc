/*
 * Lets store tests look into and change a reminder store kept as a tree of .ics files, as another
 * program sharing that tree would. Reading goes through the helpers that list collections, parse
 * VTODOs and snapshot the tree, while changes are written straight into the files. The two open
 * functions differ only in whether an account directory exists before the test begins. The fixture
 * opens its view in SetUp, and kivodek() relies on that view.
 */
#include <filesystem>

#include "tests/reminders_store_view.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

// The sandbox's vdir tree, read and written as a peer of the tool would.
class VdirView : public ReminderStoreView {
 public:
  VdirView(const Sandbox& sandbox, bool emptyAccount) : sandbox_(sandbox), emptyAccount_(emptyAccount) {
    if (emptyAccount_) writeAccount();
  }

  std::vector<std::string> listsTitled(const std::string& title) override {
    std::vector<std::string> lists;
    for (const fs::path& list : collectionsTitled(sandbox_.storeRoot(), title)) lists.push_back(list.string());
    return lists;
  }
  // A file that does not parse fails the test but does not end the loop, so the readable reminders
  // are still returned.
  std::vector<StoredReminder> reminders(const std::string& list) override {
    std::vector<StoredReminder> found;
    for (const fs::path& file : itemFiles(list)) {
      std::optional<TodoFile> todo = readTodo(file);
      EXPECT_TRUE(todo) << file << " holds no reminder";
      if (todo) found.push_back({todo->uid, todo->summary, todo->due.value_or(""), file.filename().string()});
    }
    // The files come sorted by name; sorting by UID keeps the result independent of how a store
    // names its files.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return found;
  }
  std::string placeOfNew(const std::string& uid) const override { return uid + ".ics"; }
  // Mode, inode and modification time are part of the text, so a file rewritten with the same
  // bytes still changes the result.
  std::string writtenState() override {
    std::string state;
    for (const auto& [path, entry] : snapshotTree(sandbox_.storeRoot())) {
      state += path + " " + std::to_string(entry.mode) + " " + std::to_string(entry.inode) + " " +
               std::to_string(entry.modifiedNs) + "\n" + entry.bytes + "\n";
    }
    return state;
  }
  // Finds the file by its name, not by the UID inside it. The whole file is replaced, and of the
  // old content only the summary and the due date are passed on.
  bool completeElsewhere(const std::string& list, const std::string& uid) override {
    const fs::path file = fs::path(list) / (uid + ".ics");
    std::optional<TodoFile> todo = readTodo(file);
    if (!todo) return false;
    std::vector<std::string> lines = {"SUMMARY:" + todo->summary.value_or(""), "STATUS:COMPLETED"};
    if (todo->due) lines.push_back("DUE:" + *todo->due);
    writeFile(file, peerTodoFile(uid, lines));
    return true;
  }
  // The root itself goes too. An account written by the constructor is put back, so the store
  // starts again as it did when the view was opened.
  void startAfresh(const std::string&) override {
    fs::remove_all(sandbox_.storeRoot());
    if (emptyAccount_) writeAccount();
  }
  int raceAttempts() const override { return 8; }

 private:
  void writeAccount() { writeFile(sandbox_.storeRoot() / "mine" / ".kivo-account", "type=local\n"); }

  // Held by reference, so the sandbox must outlive the view.
  const Sandbox& sandbox_;
  const bool emptyAccount_;
};

}  // namespace

std::unique_ptr<ReminderStoreView> openVdirView(Sandbox& sandbox, std::string&) {
  return std::make_unique<VdirView>(sandbox, false);
}

std::unique_ptr<ReminderStoreView> openVdirViewWithEmptyAccount(Sandbox& sandbox) {
  return std::make_unique<VdirView>(sandbox, true);
}

void PrintTo(const StoreUnderTest& store, std::ostream* out) { *out << store.name; }

std::string storeName(const ::testing::TestParamInfo<StoreUnderTest>& info) { return info.param.name; }

void RemindersOnStoreTest::SetUp() {
  std::string error;
  store = GetParam().open(sandbox, error);
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // store.
  ASSERT_TRUE(store) << GetParam().name << ": " << error;
}

// The size check does not end the test; with no list or several, the caller goes on with an empty
// string.
std::string RemindersOnStoreTest::kivodek() {
  std::vector<std::string> lists = store->listsTitled("KivoDek");
  EXPECT_EQ(lists.size(), 1u);
  return lists.size() == 1 ? lists[0] : std::string();
}

}  // namespace kivo::hosttest
