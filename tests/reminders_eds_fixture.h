// A reminders end-to-end test on a private EDS session.
#pragma once

#include <memory>

#include "eventstore/eds/testing/private_session.h"
#include "tests/reminders_fixture.h"

namespace kivo::hosttest {

// A reminders test whose tool runs on a private EDS session of its own,
// started in the sandbox's XDG directories, with the settings choosing EDS.
class RemindersOnEdsTest : public RemindersTest {
 protected:
  void SetUp() override;
  // Ends the session before the sandbox removes its directories.
  void TearDown() override;

  // Sends `request` as `run`'s first line and reads its map reply; a fatal
  // test failure when the run gives none (call it in
  // ASSERT_NO_FATAL_FAILURE).
  static void sendUntilMap(ToolSession& run, const Json& request);

  std::unique_ptr<edstest::PrivateSession> session_;
};

}  // namespace kivo::hosttest
