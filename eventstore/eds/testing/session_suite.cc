/*
 * Keeps one session and one source registry in static members for a suite's tests. startSession()
 * must export the session's environment before it creates the registry, which connects to the bus
 * that environment names. ready_ turns true only after both succeed; otherwise SetUp() fails each
 * test with the stored reason.
 */
#include "eventstore/eds/testing/session_suite.h"

#include <stdlib.h>
#include <time.h>

namespace kivo::edstest {

PrivateSession* SessionSuite::session_ = nullptr;
ESourceRegistry* SessionSuite::registry_ = nullptr;
bool SessionSuite::ready_ = false;
std::string SessionSuite::setUpError_;

bool SessionSuite::startSession() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::string error;
  session_ = PrivateSession::start({}, error).release();
  if (!session_) {
    setUpFailed(error);
    return false;
  }
  session_->exportToThisProcess();
  GError* failure = nullptr;
  registry_ = e_source_registry_new_sync(nullptr, &failure);
  if (!registry_) {
    setUpFailed(failure ? failure->message : "no source registry");
    g_clear_error(&failure);
    return false;
  }
  ready_ = true;
  return true;
}

void SessionSuite::setUpFailed(const std::string& why) {
  ready_ = false;
  setUpError_ = why;
}

void SessionSuite::SetUp() { ASSERT_TRUE(ready_) << "the private EDS session did not start: " << setUpError_; }

void SessionSuite::TearDownTestSuite() {
  // The registry goes first, while the bus it uses still runs.
  if (registry_) g_object_unref(registry_);
  registry_ = nullptr;
  delete session_;
  session_ = nullptr;
  ready_ = false;
}

}  // namespace kivo::edstest
