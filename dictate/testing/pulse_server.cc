/*
 * Runs a PulseAudio daemon as a child process configured wholly by its command line: a null sink
 * and one unix socket. The constructor returns only once pactl has had an answer through that
 * socket. Daemon and clients get the same home and runtime directories, both inside the private
 * one. Stalling goes through a pactl client, while freezing signals the daemon itself.
 */
#include "dictate/testing/pulse_server.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace kivo::testing {

PulseServer::PulseServer(const Options& options) : socket_(directory() / "native") {
  std::filesystem::create_directories(directory() / "home");
  std::filesystem::create_directories(directory() / "runtime");
  std::string sink = "module-null-sink sink_name=kivo_test rate=" + std::to_string(options.rate) +
                     " channels=" + std::to_string(options.channels);
  std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
  ChildProcess::Options daemonOptions;
  daemonOptions.inheritEnvironment = true;
  daemonOptions.environment = {
      "HOME=" + (directory() / "home").string(),
      "XDG_RUNTIME_DIR=" + (directory() / "runtime").string(),
      "PULSE_RUNTIME_PATH=" + (directory() / "runtime").string(),
      "XDG_CONFIG_HOME=" + (directory() / "home").string(),
  };
  daemonOptions.stdinFile = "/dev/null";
  daemon_ = ChildProcess::start(
      {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "--realtime=no", "--high-priority=no", "--log-target=stderr", "--load=" + sink, "--load=" + protocol},
      daemonOptions);
  if (!daemon_) throw std::runtime_error("the PulseAudio daemon could not be started");
  // Ready once a client gets an answer.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // A daemon that has already ended will never answer, so the remaining attempts are skipped.
    if (daemon_->waitForCode(Seconds(0))) break;
    if (std::filesystem::exists(socket_)) {
      std::unique_ptr<ChildProcess> probe = startClient({"/usr/bin/pactl", "info"});
      if (probe->waitForCode(Seconds(10)) == 0) {
        if (options.paced) startPacer();
        return;
      }
    }
    ::usleep(50 * 1000);
  }
  // Reached at once when the daemon has ended, otherwise after 200 attempts, whose 50 ms pauses
  // alone add up to 10 seconds.
  throw std::runtime_error("the PulseAudio daemon did not start");
}

void PulseServer::startPacer() {
  // With exec, parec takes the shell's place, so the process pacer_ holds is the recorder itself.
  pacer_ =
      startClient({"/bin/sh", "-c", "exec /usr/bin/parec --device=kivo_test.monitor --latency-msec=20 >/dev/null"});
}

PulseServer::~PulseServer() {
  pacer_.reset();
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, so a frozen daemon
  // would use up the whole wait below.
  freeze(false);
  daemon_->signal(SIGTERM);
  daemon_->wait(Seconds(5));  // killed if it does not end by then
  daemon_.reset();
}

std::vector<std::string> PulseServer::clientEnvironment() const {
  return {
      "PULSE_SERVER=" + address(),
      "HOME=" + (directory() / "home").string(),
      "XDG_RUNTIME_DIR=" + (directory() / "runtime").string(),
      "PULSE_RUNTIME_PATH=" + (directory() / "runtime").string(),
  };
}

void PulseServer::suspendSink(bool suspended) const {
  runClient({"/usr/bin/pactl", "suspend-sink", "kivo_test", suspended ? "1" : "0"}, 30);
}

void PulseServer::freeze(bool frozen) const { daemon_->signal(frozen ? SIGSTOP : SIGCONT); }

}  // namespace kivo::testing
