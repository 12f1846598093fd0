/*
 * Drives PrivateSession against the real dbus-daemon and the system's service files, so both must
 * be installed. One test brings up two services by calling them, notes their process ids while the
 * bus can still be asked, and checks that stop() ends them and removes the temporary directory.
 * The other checks that a directory handed in outlives the session.
 */
#include "eventstore/eds/testing/private_session.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace kivo::edstest {
namespace {

// Calls a method on the private bus through a connection of its own, so
// the test process's own session settings play no part.
bool callOnBus(const std::string& address, const char* name, const char* path, const char* interface,
               const char* method, std::string& error) {
  GDBusConnection* bus = connectToBus(address, error);
  if (!bus) return false;
  GError* failure = nullptr;
  // Calling a name that nobody owns makes the bus start its service first, so the 20 second limit
  // covers the start as well as the answer.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &failure);
  if (reply) g_variant_unref(reply);
  if (failure) {
    error = failure->message;
    g_error_free(failure);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

TEST(EdsPrivateSession, ActivatesTheServicesAndEndsEveryOneOfThem) {
  std::string error;
  std::unique_ptr<PrivateSession> session = PrivateSession::start({}, error);
  ASSERT_TRUE(session) << error;
  // The session has no accessor for its base, so it is taken as the parent of config/ and kept for
  // the check after stop().
  const std::filesystem::path base = session->configHome().parent_path();
  // Only the beginning is compared, as the bus may append more to the address it prints, such as
  // ",guid=...".
  EXPECT_EQ(session->address().rfind("unix:path=" + session->runtimeDir().string() + "/bus", 0), 0u)
      << session->address();
  EXPECT_TRUE(processRunning(session->busPid()));

  // The source registry and the settings service start on demand and answer.
  EXPECT_TRUE(callOnBus(session->address(), "org.gnome.evolution.dataserver.Sources5",
                        "/org/gnome/evolution/dataserver/SourceManager", "org.freedesktop.DBus.ObjectManager",
                        "GetManagedObjects", error))
      << error;
  EXPECT_TRUE(callOnBus(session->address(), "ca.desrt.dconf", "/ca/desrt/dconf/Writer/user",
                        "org.freedesktop.DBus.Peer", "Ping", error))
      << error;
  std::vector<pid_t> services = session->servicePids();
  // A lower bound, since the bus may have started further services.
  EXPECT_GE(services.size(), 2u) << "the registry and dconf each hold a connection";
  // The registry keeps its sources under the private configuration directory.
  EXPECT_TRUE(std::filesystem::exists(session->configHome() / "evolution" / "sources"));

  const pid_t bus = session->busPid();
  std::vector<pid_t> ended = session->stop();
  for (pid_t pid : services) {
    EXPECT_NE(std::find(ended.begin(), ended.end(), pid), ended.end()) << pid;
    EXPECT_FALSE(processRunning(pid)) << "service " << pid << " still runs";
  }
  EXPECT_FALSE(processRunning(bus));
  EXPECT_TRUE(processesInGroup(bus).empty());
  EXPECT_FALSE(std::filesystem::exists(base)) << "the temporary directories are removed";
  EXPECT_TRUE(session->stop().empty()) << "a second stop has nothing left to end";
}

TEST(EdsPrivateSession, KeepsADirectoryItWasGiven) {
  testing::TempDir given("kivo-eds-given");
  std::string error;
  {
    // The inner scope runs the destructor, and so stop(), before the last check. `given` is still
    // alive then, so only the session could have removed the directory.
    std::unique_ptr<PrivateSession> session = PrivateSession::start(given.path(), error);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(session->configHome(), given.path() / "config");
  }
  EXPECT_TRUE(std::filesystem::exists(given.path() / "config"));
}

}  // namespace
}  // namespace kivo::edstest
