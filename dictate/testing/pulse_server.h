// PulseServer: a private headless PulseAudio daemon for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "dictate/testing/sound_server.h"

namespace kivo::testing {

// A headless PulseAudio daemon of its own: one null sink, whose monitor is
// the default source, so what is played into the sink is what a recording
// client hears. Runs in a private directory with its own socket and is
// killed when destroyed. Works as root as well (it warns, then runs).
class PulseServer : public SoundServer {
 public:
  struct Options {
    // Sample rate and channels of the null sink; a desktop's usual format
    // by default, so the server converts to and from what clients use.
    int rate = 48000;
    int channels = 2;
    // Keep a low-latency recording stream on the monitor for the server's
    // whole life. Unrecorded, the null sink renders audio up to about two
    // seconds ahead of real time, so a client that starts recording later
    // gets its first audio late or loses it.
    bool paced = false;
  };

  // Starts the daemon and waits until it answers; throws if it does not.
  explicit PulseServer(const Options& options);
  PulseServer() : PulseServer(Options{}) {}
  ~PulseServer() override;

  std::vector<std::string> clientEnvironment() const override;
  const std::filesystem::path& directory() const override { return directory_.path(); }
  // Suspends the sink (and so its monitor, the default source), or resumes
  // it: a suspended source delivers no audio to its recording clients.
  void suspendSink(bool suspended) const;
  void stallSource(bool stalled) const override { suspendSink(stalled); }
  // Stops the daemon with SIGSTOP, or lets it go on with SIGCONT.
  void freeze(bool frozen) const override;

 protected:
  std::filesystem::path socket() const override { return socket_; }

 private:
  void startPacer();

  TempDir directory_{"kivo-pulse"};
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> pacer_;
};

}  // namespace kivo::testing
