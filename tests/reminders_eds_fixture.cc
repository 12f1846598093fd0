/*
 * Puts this process and the sandboxed tool on one private EDS session, so that a test can check
 * through libecal what the tool wrote.
 */
#include "tests/reminders_eds_fixture.h"

#include <string>

namespace kivo::hosttest {

void RemindersOnEdsTest::SetUp() {
  std::string error;
  session_ = edstest::PrivateSession::start(sandbox.dir(), error);
  // A failed start leaves SetUp here, before the null session is used below.
  ASSERT_TRUE(session_) << "the private EDS session did not start: " << error;
  session_->exportToThisProcess();
  sandbox.writeSettings("[store]\nbackend=eds\n");
  sandbox.removeVariable("KIVO_STORE");
  for (const std::string& line : session_->environment()) sandbox.setVariable(line);
}

void RemindersOnEdsTest::TearDown() { session_.reset(); }

void RemindersOnEdsTest::sendUntilMap(ToolSession& run, const Json& request) {
  ASSERT_TRUE(run.send(request.dump() + "\n"));
  Json map = Json::parse(run.readLine(), nullptr, false);
  ASSERT_EQ(map.value("stage", ""), "map") << map;
}

}  // namespace kivo::hosttest
