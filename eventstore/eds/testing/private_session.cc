#include "eventstore/eds/testing/private_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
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
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "DBUS_STARTER_ADDRESS=", "DBUS_STARTER_BUS_TYPE=",
                           "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                           "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "GSETTINGS_BACKEND=", "GNOME_KEYRING_CONTROL=",
                           "SSH_AUTH_SOCK="}) {
    if (entry.rfind(name, 0) == 0) return false;
  }
  return true;
}

std::string busConfig(const fs::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>/usr/share/dbus-1/services</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Reads the address line the bus prints once it listens.
bool readAddress(int fd, std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (address.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    address.append(buffer, static_cast<size_t>(got));
  }
  address.erase(address.find('\n'));
  return true;
}

bool waitUntilEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (std::none_of(pids.begin(), pids.end(), processRunning)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::none_of(pids.begin(), pids.end(), processRunning);
}

// Asks each process to end, then kills those still there after `limit`.
void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  for (pid_t pid : pids) kill(pid, SIGTERM);
  if (waitUntilEnded(pids, limit)) return;
  for (pid_t pid : pids) {
    if (processRunning(pid)) kill(pid, SIGKILL);
  }
  waitUntilEnded(pids, std::chrono::seconds(2));
}

}  // namespace

bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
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
    if (getpgid(pid) == group && processRunning(pid)) found.push_back(pid);
  }
  return found;
}

std::unique_ptr<PrivateSession> PrivateSession::start(const fs::path& base, std::string& error) {
  std::unique_ptr<PrivateSession> session(new PrivateSession);
  if (base.empty()) {
    std::string pattern = (fs::temp_directory_path() / "kivo-eds-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      error = "cannot create a temporary directory";
      return nullptr;
    }
    session->base_ = pattern;
    session->ownsBase_ = true;
  } else {
    session->base_ = base;
  }
  std::error_code made;
  for (const fs::path& dir : {session->configHome(), session->dataHome(), session->cacheHome(),
                              session->runtimeDir()}) {
    fs::create_directories(dir, made);
  }
  chmod(session->runtimeDir().c_str(), 0700);
  const fs::path config = session->base_ / "session-bus.conf";
  std::ofstream(config) << busConfig(session->runtimeDir() / "bus");

  // Everything the child needs is made before fork(): after it, a process
  // with threads may only call what is safe in a signal handler.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "cannot create a pipe";
    return nullptr;
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (inheritable(*entry)) env.emplace_back(*entry);
  }
  session->address_ = "unix:path=" + (session->runtimeDir() / "bus").string();
  for (const std::string& line : session->environment()) env.push_back(line);
  std::vector<char*> envp;
  for (std::string& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                   "--print-address=" + std::to_string(pipeFds[1])};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = (session->base_ / "session-bus.log").string();

  pid_t pid = fork();
  if (pid < 0) {
    error = "cannot fork";
    close(pipeFds[0]);
    close(pipeFds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Its own process group, which every service it starts inherits.
    setpgid(0, 0);
    fcntl(pipeFds[1], F_SETFD, 0);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (logFd >= 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    execve("/usr/bin/dbus-daemon", argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  session->busPid_ = pid;
  close(pipeFds[1]);
  std::string printed;
  bool listening = readAddress(pipeFds[0], printed, std::chrono::seconds(30));
  close(pipeFds[0]);
  if (!listening) {
    error = "the private session bus did not start (see " + log + ")";
    session->stop();
    return nullptr;
  }
  session->address_ = printed;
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
    size_t equals = line.find('=');
    setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  exported_ = true;
}

std::vector<pid_t> PrivateSession::servicePids() const {
  std::vector<pid_t> pids;
  if (busPid_ <= 0 || !processRunning(busPid_)) return pids;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return pids;
  }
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
      if (!reply) continue;
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      if (pid > 0 && static_cast<pid_t>(pid) != getpid() && static_cast<pid_t>(pid) != busPid_) found.insert(pid);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return {found.begin(), found.end()};
}

std::vector<pid_t> PrivateSession::stop() {
  std::vector<pid_t> ended;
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

    kill(busPid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (waitpid(busPid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(busPid_, SIGKILL);
        waitpid(busPid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended.push_back(busPid_);
    // Anything the services started in their turn, still in the bus's group.
    std::vector<pid_t> left = processesInGroup(busPid_);
    endProcesses(left, std::chrono::seconds(1));
    ended.insert(ended.end(), left.begin(), left.end());
    busPid_ = -1;
  }
  if (ownsBase_) {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    ownsBase_ = false;
  }
  return ended;
}

}  // namespace kivo::edstest
