#include "tests/reminders_eds_view.h"

#include "eventstore/eds/testing/private_session.h"
#include "tests/eds_tasks.h"

namespace kivo::hosttest {
namespace {

// Task lists on a private session whose XDG directories are the
// sandbox's, read and changed through libecal as another task application
// would; the settings choose EDS.
class EdsView : public ReminderStoreView {
 public:
  explicit EdsView(std::unique_ptr<edstest::PrivateSession> session) : session_(std::move(session)) {}

  std::vector<std::string> listsTitled(const std::string& title) override { return eds_.listsTitled(title); }
  std::vector<StoredReminder> reminders(const std::string& list) override {
    std::vector<StoredReminder> found;
    for (const EdsTask& task : eds_.tasks(list)) found.push_back({task.uid, task.summary, task.due, task.uid});
    return found;
  }
  std::string placeOfNew(const std::string& uid) const override { return uid; }
  // The service stamps DTSTAMP, LAST-MODIFIED and SEQUENCE anew on every
  // write, so the components' texts show a rewrite.
  std::string writtenState() override {
    std::string state;
    for (const std::string& list : eds_.listsTitled("KivoDek")) {
      for (const EdsTask& task : eds_.tasks(list)) state += list + " " + task.uid + "\n" + task.text + "\n";
    }
    return state;
  }
  bool completeElsewhere(const std::string& list, const std::string& uid) override {
    return eds_.completeTask(list, uid);
  }
  void startAfresh(const std::string& madeList) override { EXPECT_TRUE(eds_.removeList(madeList)); }
  int raceAttempts() const override { return 3; }

 private:
  std::unique_ptr<edstest::PrivateSession> session_;
  EdsTasks eds_;
};

}  // namespace

std::unique_ptr<ReminderStoreView> openEdsView(Sandbox& sandbox, std::string& error) {
  std::unique_ptr<edstest::PrivateSession> session = edstest::PrivateSession::start(sandbox.dir(), error);
  if (!session) {
    error = "the private EDS session did not start: " + error;
    return nullptr;
  }
  session->exportToThisProcess();
  sandbox.writeSettings("[store]\nbackend=eds\n");
  sandbox.removeVariable("KIVO_STORE");
  for (const std::string& line : session->environment()) sandbox.setVariable(line);
  return std::make_unique<EdsView>(std::move(session));
}

}  // namespace kivo::hosttest
