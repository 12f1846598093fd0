// A server that takes connections and never answers, for time-out tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/temp_dir.h"

namespace kivo::testing {

// A server that has hung: a listening socket that takes connections and
// never answers them. The kernel completes a connection to a listening
// socket without accept(), so nothing runs here; a client waits for the
// server's first reply until it gives up or the object goes, which closes
// the socket and so every connection to it.
class UnansweringListener {
 public:
  enum class Kind {
    kUnixSocket,    // a sound server's socket, in a directory of its own
    kLoopbackPort,  // a web server's port on 127.0.0.1
  };
  // Throws std::runtime_error when the socket cannot be made.
  explicit UnansweringListener(Kind kind);
  ~UnansweringListener();
  UnansweringListener(const UnansweringListener&) = delete;
  UnansweringListener& operator=(const UnansweringListener&) = delete;

  // "unix:<socket>", for PULSE_SERVER (kUnixSocket).
  std::string unixAddress() const { return "unix:" + socket_.string(); }
  // http://127.0.0.1:<port><path> (kLoopbackPort).
  std::string url(const std::string& path) const;

  // Waits up to `seconds` for a client to connect; true once one has.
  bool waitForConnection(double seconds) const;

 private:
  void listenOn(int domain, const void* address, size_t size, const std::string& where);

  std::unique_ptr<TempDir> directory_;
  std::filesystem::path socket_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kivo::testing
