// A harness as the benchmarks are: a private session in a temporary
// directory of its own, with the source registry and the calendar service
// running. Prints "<directory>\t<bus pid>\t<service pid> ..." once they
// run, then waits to be ended, for the test of what a signal leaves behind.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/testing/temp_dir.h"
#include "eventstore/eds/testing/private_session.h"

namespace {

bool startService(const std::string& address, const char* name) {
  std::string error;
  GDBusConnection* bus = kivo::edstest::connectToBus(address, error);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "StartServiceByName",
                                                g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

}  // namespace

int main() {
  kivo::testing::TempDir directory("kivo-e2e");
  std::string error;
  auto session = kivo::edstest::PrivateSession::start(directory.path(), error);
  if (!session) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const char* name : {"org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.Calendar8"}) {
    if (!startService(session->address(), name)) {
      std::fprintf(stderr, "cannot start %s\n", name);
      return 1;
    }
  }
  std::string line = directory.path().string() + "\t" + std::to_string(session->busPid());
  for (pid_t pid : session->servicePids()) line += "\t" + std::to_string(pid);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
