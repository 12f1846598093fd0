// PipeWireServer: a private headless PipeWire with its PulseAudio server, for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "dictate/testing/sound_server.h"

namespace kivo::testing {

// A headless PipeWire of its own, as Debian 12's desktop runs it: the
// pipewire daemon, the wireplumber session manager and pipewire-pulse, its
// PulseAudio server, beside a D-Bus session bus of their own (wireplumber
// will not run without one), all in a private runtime directory with the
// packages' default configuration. The null sink is made with pactl and the
// session manager's default source is its monitor. Every process is
// stopped by process id when the object goes, or when the constructor
// throws.
class PipeWireServer : public SoundServer {
 public:
  // Starts the processes and waits until the PulseAudio server answers and
  // the sink's monitor is the default source; throws if that fails.
  PipeWireServer();
  ~PipeWireServer() override;

  std::vector<std::string> clientEnvironment() const override;
  const std::filesystem::path& directory() const override { return directory_.path(); }
  // Stops or resumes the pipewire daemon, which runs the audio graph:
  // pipewire-pulse still answers, but the source delivers nothing. (A
  // suspended sink does not do it here: PipeWire keeps a source that is
  // being recorded running.)
  void stallSource(bool stalled) const override;
  // Stops or resumes pipewire-pulse.
  void freeze(bool frozen) const override;

  // The processes' logs, for a test that fails to start one.
  std::string logs() const;

 protected:
  std::filesystem::path socket() const override { return runtime() / "pulse" / "native"; }

 private:
  std::filesystem::path runtime() const { return directory() / "runtime"; }
  // The environment of the servers and their clients.
  std::vector<std::string> environment() const;
  std::unique_ptr<ChildProcess> startDaemon(const std::vector<std::string>& argv, const std::string& log) const;
  // Waits until `ready` holds, or throws naming `what`.
  void waitUntil(const std::function<bool()>& ready, const std::string& what) const;
  // The output of a client run to its end, or nothing when it fails.
  std::optional<std::string> clientOutput(const std::vector<std::string>& argv) const;

  TempDir directory_{"kivo-pipewire"};
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> sessionManager_;
  std::unique_ptr<ChildProcess> pulse_;
};

}  // namespace kivo::testing
