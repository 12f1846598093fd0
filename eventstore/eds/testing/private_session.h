// A private session bus with the Evolution Data Server, for one test process.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/signal_cleanup.h"
#include "common/testing/temp_dir.h"

namespace kivo::edstest {

// A private D-Bus session bus for one test process, with the Evolution Data
// Server and dconf services activated on demand from the system's service
// files, and temporary XDG directories for everything they store. The
// developer's own session bus and data are never touched: the bus has its
// own address, and the environment that points at it is set only in this
// process (exportToThisProcess()) and in the children a test starts with
// environment().
//
// stop() (also run by the destructor) ends every service the bus started,
// found by their connections' process ids and by the bus's process group,
// then the bus, and removes the directories it created. A process ended by
// SIGTERM or SIGINT does the same before it goes (see SignalCleanup).
class PrivateSession {
 public:
  // Which services the bus can start on demand.
  enum class Services {
    Desktop,    // the system's: the Evolution Data Server's and dconf
    DconfOnly,  // dconf alone: a session without the Evolution Data Server
  };

  // Starts the bus with its directories under `base` (config/, data/,
  // cache/, runtime/; made when missing), or under a new temporary
  // directory that stop() removes when `base` is empty. Returns null and
  // sets `error` when the bus does not start.
  static std::unique_ptr<PrivateSession> start(const std::filesystem::path& base, std::string& error,
                                               Services services = Services::Desktop);

  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  const std::string& address() const { return address_; }
  pid_t busPid() const { return busPid_; }
  std::filesystem::path configHome() const { return base_ / "config"; }
  std::filesystem::path dataHome() const { return base_ / "data"; }
  std::filesystem::path cacheHome() const { return base_ / "cache"; }
  std::filesystem::path runtimeDir() const { return base_ / "runtime"; }

  // NAME=value lines that point a child at this session: the bus address,
  // the XDG directories and the dconf settings backend.
  std::vector<std::string> environment() const;

  // Sets the same variables in this process (and removes DISPLAY and
  // WAYLAND_DISPLAY, so nothing reaches a desktop). Call it before the first
  // use of GLib's session bus or user directories, which cache them.
  void exportToThisProcess();

  // The processes of the services connected to the bus now, this process
  // and the bus itself left out.
  std::vector<pid_t> servicePids() const;

  // Ends the services (asked first, killed after two seconds), the bus, and
  // removes the temporary directory it made. Returns the process ids it
  // ended. Safe to call twice.
  std::vector<pid_t> stop();

 private:
  PrivateSession() = default;

  std::filesystem::path base_;
  std::unique_ptr<testing::TempDir> ownedBase_;  // a base of its own, removed with it
  std::unique_ptr<testing::ChildProcess> bus_;
  std::string address_;
  pid_t busPid_ = -1;
  bool exported_ = false;
  std::unique_ptr<testing::SignalCleanup> onSignal_;
};

// A connection of its own to the bus at `address`, apart from GLib's shared
// session connection and whatever this process's environment names; the
// caller closes and unrefs it. Null, with `error` set, when it fails.
GDBusConnection* connectToBus(const std::string& address, std::string& error);

// Whether a process with this id exists and has not ended (a zombie counts
// as ended).
bool processRunning(pid_t pid);

// The processes in a process group.
std::vector<pid_t> processesInGroup(pid_t group);

}  // namespace kivo::edstest
