// SoundServer: a test's own sound server that speaks the PulseAudio protocol.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace kivo::testing {

// A sound server of a test's own that speaks the PulseAudio protocol, with
// one null sink, "kivo_test", whose monitor is the default source: what is
// played into the sink is what a recording client hears. Its processes run
// in a private directory and are stopped, by process id, when it goes.
class SoundServer {
 public:
  virtual ~SoundServer() = default;

  // For PULSE_SERVER.
  std::string address() const { return "unix:" + socket().string(); }
  // The environment a client needs to reach this server and nothing else.
  virtual std::vector<std::string> clientEnvironment() const = 0;
  virtual const std::filesystem::path& directory() const = 0;

  // Plays a file into the sink with paplay and waits until it has been
  // played: raw mono 16-bit samples at `rate`, or a WAV file when `rate` is 0.
  void play(const std::filesystem::path& file, int rate = 0) const;

  // Makes the default source deliver nothing while the server goes on
  // answering its clients, or lets it deliver again.
  virtual void stallSource(bool stalled) const = 0;

  // Stops the server that clients talk to with SIGSTOP, so that it answers
  // nothing and the source delivers nothing, or lets it go on with SIGCONT.
  virtual void freeze(bool frozen) const = 0;

 protected:
  // The server's native-protocol socket.
  virtual std::filesystem::path socket() const = 0;

  // Runs `argv` as a client of this server, its input from /dev/null and
  // its standard error kept; throws when it cannot be started.
  std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& argv) const;
  // Runs a client to its end; throws unless it succeeds within `seconds`.
  void runClient(const std::vector<std::string>& argv, double seconds) const;
};

}  // namespace kivo::testing
