#include "eventstore/eds/registry_connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "eventstore/access.h"
#include "eventstore/eds/eds_store.h"
#include "eventstore/eds/testing/private_session.h"

namespace kivo {
namespace {

using edstest::PrivateSession;

// Starts the service that owns `name` on the bus at `address` (through a
// connection of the test's own: this process's registry object is shared
// and would outlive the check) and gives its process id, or -1.
pid_t startService(const std::string& address, const char* name) {
  std::string error;
  GDBusConnection* bus = edstest::connectToBus(address, error);
  if (!bus) return -1;
  GVariant* started = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "StartServiceByName",
                                                  g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (started) g_variant_unref(started);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  pid_t pid = -1;
  if (reply) {
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    pid = static_cast<pid_t>(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return pid;
}

// A registry that is there but does not answer (its process stopped) is
// no refusal: the access request stays unanswered, so the caller's wait
// times out, and nothing is reported as a denial.
TEST(EdsRegistryConnection, ARegistryThatDoesNotAnswerLeavesTheAccessRequestToTimeOut) {
  std::string error;
  std::unique_ptr<PrivateSession> session = PrivateSession::start({}, error);
  ASSERT_TRUE(session) << error;
  session->exportToThisProcess();
  const pid_t registry = startService(session->address(), "org.gnome.evolution.dataserver.Sources5");
  ASSERT_GT(registry, 0);
  ASSERT_EQ(kill(registry, SIGSTOP), 0);

  std::vector<std::string> problems;
  EdsStoreOptions options;
  options.report = [&problems](const std::string& line) { problems.push_back(line); };
  std::unique_ptr<EventStore> store = openEdsStore(Settings{}, options);
  EXPECT_EQ(awaitAccess(*store, EntityType::Event, std::chrono::seconds(3)), AccessOutcome::TimedOut);
  EXPECT_TRUE(problems.empty()) << problems.front();

  // Once the registry answers, the request is granted late (the caller has
  // stopped listening) and the store can be closed.
  ASSERT_EQ(kill(registry, SIGCONT), 0);
  store.reset();
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace kivo
