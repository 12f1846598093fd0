#include "tests/reminders_eds_fixture.h"

#include <string>

namespace kivo::hosttest {

void RemindersOnEdsTest::SetUp() {
  std::string error;
  session_ = edstest::PrivateSession::start(sandbox.dir(), error);
  ASSERT_TRUE(session_) << "the private EDS session did not start: " << error;
  session_->exportToThisProcess();
  sandbox.writeSettings("[store]\nbackend=eds\n");
  sandbox.removeVariable("KIVO_STORE");
  for (const std::string& line : session_->environment()) sandbox.setVariable(line);
}

void RemindersOnEdsTest::TearDown() { session_.reset(); }

}  // namespace kivo::hosttest
