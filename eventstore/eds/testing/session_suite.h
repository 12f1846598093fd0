// A GoogleTest suite whose tests share one private EDS session.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/testing/private_session.h"

namespace kivo::edstest {

// A suite whose tests share one private session, in the user zone
// Europe/Berlin, and a source registry connected to it. ctest runs each
// test in a process of its own, so each test gets a session of its own.
//
// Set-up failures are kept for SetUp() to report: a fatal failure in
// SetUpTestSuite() shows as skipped tests, which a test run passes. A suite
// with more to prepare defines its own SetUpTestSuite() that calls
// startSession() first and setUpFailed() for what goes wrong after it.
class SessionSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { startSession(); }
  static void TearDownTestSuite();
  // Starts the session and connects the registry; false when either fails.
  // Public for fixtures that are no SessionSuite (a suite typed over
  // several stores), with the accessors below.
  static bool startSession();
  static PrivateSession* session() { return session_; }
  static ESourceRegistry* registry() { return registry_; }
  // Why the session did not start; empty when it runs.
  static std::string setUpError() { return ready_ ? "" : setUpError_; }

 protected:
  void SetUp() override;

  static void setUpFailed(const std::string& why);

  static PrivateSession* session_;
  static ESourceRegistry* registry_;

 private:
  static bool ready_;
  static std::string setUpError_;
};

}  // namespace kivo::edstest
