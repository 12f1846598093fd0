/*
 * Brings up a private audio stack for tests: a D-Bus session bus, PipeWire, WirePlumber and the
 * PulseAudio front end, with their state in subdirectories of directory(). The constructor starts
 * them in order, using waitUntil() where a later step needs an earlier one to be ready; pactl
 * serves both to set up the sink and to probe readiness. Start-up failures are thrown with the
 * daemons' logs attached.
 */
#include "dictate/testing/pipewire_server.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kivo::testing {
namespace {

const char* const LOGS[] = {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"};

}  // namespace

PipeWireServer::PipeWireServer() {
  for (const char* dir : {"runtime", "home", "config", "state", "data"})
    std::filesystem::create_directories(directory() / dir);
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);

  // The bus prints its address once it listens.
  bus_ = startDaemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + (runtime() / "bus").string(), "--print-address=1"},
                     "dbus.log");
  if (bus_->readLine(Seconds(10)).empty()) throw std::runtime_error("the D-Bus session bus did not start\n" + logs());

  pipewire_ = startDaemon({"/usr/bin/pipewire"}, "pipewire.log");
  // The session manager and the PulseAudio front end are clients of this socket, so it must exist
  // before they start.
  waitUntil([this] { return std::filesystem::exists(runtime() / "pipewire-0"); }, "pipewire");
  sessionManager_ = startDaemon({"/usr/bin/wireplumber"}, "wireplumber.log");
  pulse_ = startDaemon({"/usr/bin/pipewire-pulse"}, "pipewire-pulse.log");
  waitUntil([this] { return clientOutput({"/usr/bin/pactl", "info"}).has_value(); }, "pipewire-pulse");

  // A null sink discards what is played to it, but its monitor can be recorded, which gives the
  // tests a source without sound hardware.
  runClient({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=kivo_test", "rate=48000", "channels=2"},
            30);
  // wireplumber picks the defaults; it makes the only sink's monitor the
  // default source by itself.
  waitUntil(
      [this] {
        std::optional<std::string> source = clientOutput({"/usr/bin/pactl", "get-default-source"});
        return source && *source == "kivo_test.monitor\n";
      },
      "wireplumber's default source");
}

PipeWireServer::~PipeWireServer() {
  // In the reverse order of starting; each is killed if it does not end in
  // time, and reaped.
  for (std::unique_ptr<ChildProcess>* process : {&pulse_, &sessionManager_, &pipewire_, &bus_}) {
    // SIGCONT goes out before SIGTERM because a daemon suspended by stallSource() or freeze()
    // would not act on SIGTERM until continued.
    if (!*process) continue;
    (*process)->signal(SIGCONT);
    (*process)->signal(SIGTERM);
    (*process)->wait(Seconds(5));
    process->reset();
  }
}

// Redirects the home, XDG and runtime directories, so the daemons do not pick up the user's
// configuration or join the user's audio session.
std::vector<std::string> PipeWireServer::environment() const {
  return {
      "HOME=" + (directory() / "home").string(),
      "XDG_RUNTIME_DIR=" + runtime().string(),
      "XDG_CONFIG_HOME=" + (directory() / "config").string(),
      "XDG_STATE_HOME=" + (directory() / "state").string(),
      "XDG_DATA_HOME=" + (directory() / "data").string(),
      "PIPEWIRE_RUNTIME_DIR=" + runtime().string(),
      "PULSE_RUNTIME_PATH=" + (runtime() / "pulse").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime() / "bus").string(),
      "DISPLAY=",
      "WAYLAND_DISPLAY=",
  };
}

std::vector<std::string> PipeWireServer::clientEnvironment() const {
  std::vector<std::string> env = environment();
  env.push_back("PULSE_SERVER=" + address());
  return env;
}

std::unique_ptr<ChildProcess> PipeWireServer::startDaemon(const std::vector<std::string>& argv,
                                                          const std::string& log) const {
  ChildProcess::Options options;
  options.inheritEnvironment = true;
  options.environment = environment();
  options.stdinFile = "/dev/null";
  options.stderrFile = directory() / log;
  std::unique_ptr<ChildProcess> daemon = ChildProcess::start(argv, options);
  if (!daemon) throw std::runtime_error("cannot start " + argv.front());
  return daemon;
}

// Up to 200 attempts 50 ms apart give about 10 seconds, plus the time ready() itself takes.
// Daemons not started yet are null and passed over; one that has ended fails the wait at once.
void PipeWireServer::waitUntil(const std::function<bool()>& ready, const std::string& what) const {
  for (int attempt = 0; attempt < 200; ++attempt) {
    for (const std::unique_ptr<ChildProcess>* process : {&bus_, &pipewire_, &sessionManager_, &pulse_}) {
      if (*process && (*process)->waitForCode(Seconds(0)))
        throw std::runtime_error("a PipeWire process ended while waiting for " + what + "\n" + logs());
    }
    if (ready()) return;
    ::usleep(50 * 1000);
  }
  throw std::runtime_error(what + " did not get ready\n" + logs());
}

std::optional<std::string> PipeWireServer::clientOutput(const std::vector<std::string>& argv) const {
  std::unique_ptr<ChildProcess> client = startClient(argv);
  // Output is read to its end before waiting for the exit, as a client blocked on a full pipe
  // would not finish.
  std::string output = client->readToEnd(Seconds(10));
  if (client->waitForCode(Seconds(10)) != 0) return std::nullopt;
  return output;
}

// SIGSTOP suspends the process but leaves its connections open, so clients meet a server that is
// silent rather than gone.
void PipeWireServer::stallSource(bool stalled) const { pipewire_->signal(stalled ? SIGSTOP : SIGCONT); }

void PipeWireServer::freeze(bool frozen) const { pulse_->signal(frozen ? SIGSTOP : SIGCONT); }

std::string PipeWireServer::logs() const {
  std::string text;
  for (const char* log : LOGS) {
    // A log that cannot be opened adds only its heading, so this also works before all daemons
    // have started.
    std::ifstream in(directory() / log);
    text += std::string("== ") + log + "\n" +
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace kivo::testing
