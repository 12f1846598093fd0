#include "dictate/testing/pulse_server.h"

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace kivo::testing {
namespace {

std::filesystem::path makePrivateDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

PulseServer::PulseServer(const Options& options) : directory_(makePrivateDirectory()), socket_(directory_ / "native") {
  std::filesystem::create_directories(directory_ / "home");
  std::filesystem::create_directories(directory_ / "runtime");
  std::string sink = "module-null-sink sink_name=kivo_test rate=" + std::to_string(options.rate) +
                     " channels=" + std::to_string(options.channels);
  std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
  ChildProcess::Options daemonOptions;
  daemonOptions.environment = {
      {"HOME", (directory_ / "home").string()},
      {"XDG_RUNTIME_DIR", (directory_ / "runtime").string()},
      {"PULSE_RUNTIME_PATH", (directory_ / "runtime").string()},
      {"XDG_CONFIG_HOME", (directory_ / "home").string()},
  };
  daemonOptions.stdinFile = "/dev/null";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                               "--log-target=stderr", "--load=" + sink, "--load=" + protocol},
      daemonOptions);
  // Ready once a client gets an answer.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (daemon_->wait(0)) break;
    if (std::filesystem::exists(socket_)) {
      ChildProcess::Options clientOptions;
      clientOptions.environment = clientEnvironment();
      clientOptions.stdinFile = "/dev/null";
      ChildProcess probe({"/usr/bin/pactl", "info"}, clientOptions);
      if (probe.wait(10) == 0) {
        if (options.paced) startPacer();
        return;
      }
    }
    ::usleep(50 * 1000);
  }
  throw std::runtime_error("the PulseAudio daemon did not start");
}

void PulseServer::startPacer() {
  ChildProcess::Options options;
  options.environment = clientEnvironment();
  options.stdinFile = "/dev/null";
  pacer_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec /usr/bin/parec --device=kivo_test.monitor --latency-msec=20 >/dev/null"},
      options);
}

PulseServer::~PulseServer() {
  pacer_.reset();
  freeze(false);
  daemon_->signal(SIGTERM);
  if (!daemon_->wait(5)) daemon_.reset();  // killed
  daemon_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::map<std::string, std::string> PulseServer::clientEnvironment() const {
  return {
      {"PULSE_SERVER", address()},
      {"HOME", (directory_ / "home").string()},
      {"XDG_RUNTIME_DIR", (directory_ / "runtime").string()},
      {"PULSE_RUNTIME_PATH", (directory_ / "runtime").string()},
  };
}

void PulseServer::play(const std::filesystem::path& file, int rate) const {
  std::vector<std::string> argv = {"/usr/bin/paplay"};
  if (rate > 0) {
    argv.insert(argv.end(), {"--raw", "--format=s16le", "--channels=1", "--rate=" + std::to_string(rate)});
  }
  argv.push_back(file.string());
  ChildProcess::Options options;
  options.environment = clientEnvironment();
  options.stdinFile = "/dev/null";
  ChildProcess player(argv, options);
  if (player.wait(120) != 0) throw std::runtime_error("paplay failed to play " + file.string());
}

void PulseServer::suspendSink(bool suspended) const {
  ChildProcess::Options options;
  options.environment = clientEnvironment();
  options.stdinFile = "/dev/null";
  ChildProcess pactl({"/usr/bin/pactl", "suspend-sink", "kivo_test", suspended ? "1" : "0"}, options);
  if (pactl.wait(30) != 0) throw std::runtime_error("pactl suspend-sink failed");
}

void PulseServer::freeze(bool frozen) const { daemon_->signal(frozen ? SIGSTOP : SIGCONT); }

}  // namespace kivo::testing
