/*
 * Runs a throwaway dbus-daemon as a child process and clears up it and what it started. start()
 * makes the directories, writes the bus configuration, launches the daemon and waits for the
 * address it prints. Services are then found in two ways, by asking the bus for its connections
 * and by scanning /proc for the bus's process group, since one may show up in only one of them.
 * stop() and endSessionOnSignal() both end the services before the bus, because a bus that has
 * gone can no longer be asked.
 */
#include "eventstore/eds/testing/private_session.h"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kivo::edstest {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Variables of the parent's environment that must not reach the bus or its
// services: they would point them at the developer's own session.
bool inheritable(const std::string& entry) {
  // Each name keeps its '=' so that only the whole variable matches: "DISPLAY=:0" is dropped,
  // while a variable that merely begins with DISPLAY stays.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "DBUS_STARTER_ADDRESS=", "DBUS_STARTER_BUS_TYPE=",
                           "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                           "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "GSETTINGS_BACKEND=", "GNOME_KEYRING_CONTROL=",
                           "SSH_AUTH_SOCK="}) {
    if (entry.rfind(name, 0) == 0) return false;
  }
  return true;
}

constexpr const char* kSystemServices = "/usr/share/dbus-1/services";

// `socket` must be the path that start() puts in address_. Without the allow rules the bus would
// refuse to let services own their names or exchange messages.
std::string busConfig(const fs::path& socket, const fs::path& services) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" + services.string() + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Polls /proc because the services are the bus's children, not this process's, and cannot be
// waited for here. An empty list counts as ended at once.
bool waitUntilEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (std::none_of(pids.begin(), pids.end(), processRunning)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a process that ended during the final sleep.
  return std::none_of(pids.begin(), pids.end(), processRunning);
}

// Asks each process to end, then kills those still there after `limit`.
void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  // Ids must be positive, as kill() takes zero and negative values for whole groups.
  for (pid_t pid : pids) kill(pid, SIGTERM);
  if (waitUntilEnded(pids, limit)) return;
  for (pid_t pid : pids) {
    if (processRunning(pid)) kill(pid, SIGKILL);
  }
  // SIGKILL takes effect asynchronously, so this gives the processes time to go before the caller
  // carries on.
  waitUntilEnded(pids, std::chrono::seconds(2));
}

// The processes of the services connected to the bus at `address` now,
// this process and the bus itself left out.
std::vector<pid_t> servicePidsOn(const std::string& address, pid_t busPid);

// Ends a session's services and its bus, by process id, from what is known
// when it started: for a process ended by a signal, whose session objects
// may be in use on another thread.
void endSessionOnSignal(const std::string& address, pid_t busPid) {
  std::set<pid_t> services;
  for (pid_t pid : servicePidsOn(address, busPid)) services.insert(pid);
  for (pid_t pid : processesInGroup(busPid)) {
    if (pid != busPid) services.insert(pid);
  }
  // The waits add up to about 11 seconds at worst (2+2, 2+2 and 1+2), besides the bus calls. The
  // group is scanned afresh at the end for processes started since the first scan.
  endProcesses({services.begin(), services.end()}, std::chrono::seconds(2));
  endProcesses({busPid}, std::chrono::seconds(2));
  endProcesses(processesInGroup(busPid), std::chrono::seconds(1));
}

}  // namespace

GDBusConnection* connectToBus(const std::string& address, std::string& error) {
  GError* failure = nullptr;
  // The message bus flag makes GLib send the Hello call that a bus demands before it accepts other
  // messages.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    error = failure ? failure->message : "cannot connect to " + address;
    g_clear_error(&failure);
  }
  return bus;
}

bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "<pid> (<name>) <state> ...", and the name may itself hold spaces and
  // parentheses, so the state is found from the last ')'. In "42 (a) b) S 1" that leads to 'S',
  // two characters on.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::vector<pid_t> processesInGroup(pid_t group) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // getpgid() gives -1 for a process that went after the listing, which matches no real group.
    // The result is a snapshot, so later forks need another scan.
    if (getpgid(pid) == group && processRunning(pid)) found.push_back(pid);
  }
  return found;
}

std::unique_ptr<PrivateSession> PrivateSession::start(const fs::path& base, std::string& error, Services services) {
  std::unique_ptr<PrivateSession> session(new PrivateSession);
  if (base.empty()) {
    session->ownedBase_ = std::make_unique<testing::TempDir>("kivo-eds");
    session->base_ = session->ownedBase_->path();
  } else {
    session->base_ = base;
  }
  std::error_code made;
  for (const fs::path& dir : {session->configHome(), session->dataHome(), session->cacheHome(),
                              session->runtimeDir()}) {
    fs::create_directories(dir, made);
  }
  // The XDG rules want the runtime directory open to its owner alone, whatever the umask left.
  chmod(session->runtimeDir().c_str(), 0700);
  fs::path serviceDir = kSystemServices;
  if (services == Services::DconfOnly) {
    // With a directory holding just this one service file, the bus has nothing from which to
    // activate the Evolution Data Server.
    serviceDir = session->base_ / "bus-services";
    fs::create_directories(serviceDir, made);
    fs::copy_file(fs::path(kSystemServices) / "ca.desrt.dconf.service", serviceDir / "ca.desrt.dconf.service",
                  fs::copy_options::overwrite_existing, made);
  }
  const fs::path config = session->base_ / "session-bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << busConfig(session->runtimeDir() / "bus", serviceDir);

  testing::ChildProcess::Options options;
  for (char** entry = environ; *entry; ++entry) {
    if (inheritable(*entry)) options.environment.emplace_back(*entry);
  }
  // A provisional address, needed because environment() includes it and the bus gets its
  // environment before it has printed anything. The printed address replaces it below.
  session->address_ = "unix:path=" + (session->runtimeDir() / "bus").string();
  // inheritable() drops every name that environment() sets, so each appears once in the child. A
  // name added to environment() belongs in that list too.
  for (const std::string& line : session->environment()) options.environment.push_back(line);
  const fs::path log = session->base_ / "session-bus.log";
  options.stderrFile = log;
  options.stdinFile = "/dev/null";
  // Every service the bus starts inherits its process group.
  options.ownProcessGroup = true;
  // The bus prints its address on standard output once it listens.
  session->bus_ = testing::ChildProcess::start(
      {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}, options);
  if (!session->bus_) {
    error = "cannot start /usr/bin/dbus-daemon";
    return nullptr;
  }
  // Set before the wait for the address, because stop() ends the bus only when this id is
  // positive.
  session->busPid_ = session->bus_->pid();
  std::string printed = session->bus_->readLine(std::chrono::seconds(30));
  if (printed.empty() || printed.back() != '\n') {
    error = "the private session bus did not start (see " + log.string() + ")";
    session->stop();
    return nullptr;
  }
  printed.pop_back();
  session->address_ = printed;
  // The clean-up captures copies of the final address and process id, not the session, so it reads
  // no member while another thread may change it.
  session->onSignal_ = std::make_unique<testing::SignalCleanup>(
      testing::SignalCleanup::Phase::Processes,
      [address = session->address_, bus = session->busPid_] { endSessionOnSignal(address, bus); });
  return session;
}

PrivateSession::~PrivateSession() { stop(); }

std::vector<std::string> PrivateSession::environment() const {
  return {
      "DBUS_SESSION_BUS_ADDRESS=" + address_,
      "XDG_CONFIG_HOME=" + configHome().string(),
      "XDG_DATA_HOME=" + dataHome().string(),
      "XDG_CACHE_HOME=" + cacheHome().string(),
      "XDG_RUNTIME_DIR=" + runtimeDir().string(),
      "GSETTINGS_BACKEND=dconf",
  };
}

void PrivateSession::exportToThisProcess() {
  for (const std::string& line : environment()) {
    // Split at the first '=' only, since the bus address has more:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus" gives the value "unix:path=/x/bus".
    size_t equals = line.find('=');
    setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  exported_ = true;
}

std::vector<pid_t> PrivateSession::servicePids() const {
  if (busPid_ <= 0) return {};
  return servicePidsOn(address_, busPid_);
}

namespace {

std::vector<pid_t> servicePidsOn(const std::string& address, pid_t busPid) {
  std::vector<pid_t> pids;
  if (!processRunning(busPid)) return pids;
  std::string failed;
  GDBusConnection* bus = connectToBus(address, failed);
  if (!bus) return pids;
  GError* error = nullptr;
  std::set<pid_t> found;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (names) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') continue;  // each connection once, by its unique name
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
          g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // The connection may have closed since ListNames; it is passed over and the rest are still
      // asked.
      if (!reply) continue;
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      // This query's own connection is on the list as well; without the getpid() test stop() would
      // send SIGTERM to its own process. The set keeps a process with several connections to one
      // entry.
      if (pid > 0 && static_cast<pid_t>(pid) != getpid() && static_cast<pid_t>(pid) != busPid) found.insert(pid);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return {found.begin(), found.end()};
}

}  // namespace

std::vector<pid_t> PrivateSession::stop() {
  // Dropped first, because the clean-up holds the bus's process id, which the system may reuse
  // once the bus is reaped below.
  onSignal_.reset();
  std::vector<pid_t> ended;
  // Only after exportToThisProcess(): otherwise the shared connection would be to whatever bus
  // this process's own environment names.
  if (busPid_ > 0 && exported_) {
    // GLib's shared session connection ends its process with SIGTERM when
    // the bus goes away; this process outlives its bus.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  if (busPid_ > 0) {
    std::set<pid_t> services;
    for (pid_t pid : servicePids()) services.insert(pid);
    for (pid_t pid : processesInGroup(busPid_)) {
      if (pid != busPid_) services.insert(pid);
    }
    ended.assign(services.begin(), services.end());
    endProcesses(ended, std::chrono::seconds(2));

    // Asked to end, killed after two seconds, and reaped.
    bus_->signal(SIGTERM);
    bus_->wait(std::chrono::seconds(2));
    bus_.reset();
    ended.push_back(busPid_);
    // Anything the services started in their turn, still in the bus's group.
    std::vector<pid_t> left = processesInGroup(busPid_);
    // A process group keeps its id after its leader has gone, as long as it has members, so
    // busPid_ still finds them.
    endProcesses(left, std::chrono::seconds(1));
    ended.insert(ended.end(), left.begin(), left.end());
    busPid_ = -1;
  }
  // Removed last, once the processes that write there have been ended. A base given by the caller
  // has no owner here and stays.
  ownedBase_.reset();
  return ended;
}

}  // namespace kivo::edstest
