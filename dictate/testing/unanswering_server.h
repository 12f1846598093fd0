#pragma once

#include <filesystem>
#include <string>

#include "common/testing/temp_dir.h"

namespace kivo::testing {

// A sound server that has hung: a unix socket that takes connections and
// never answers them. The kernel completes a connection to a listening
// socket without accept(), so nothing runs here; a client waits for the
// server's first reply until it gives up or the object goes, which closes
// the socket and so every connection to it.
class UnansweringServer {
 public:
  // Throws when the socket cannot be made.
  UnansweringServer();
  ~UnansweringServer();
  UnansweringServer(const UnansweringServer&) = delete;
  UnansweringServer& operator=(const UnansweringServer&) = delete;

  // For PULSE_SERVER.
  std::string address() const { return "unix:" + socket_.string(); }

  // Waits up to `seconds` for a client to connect; true once one has.
  bool waitForConnection(double seconds) const;

 private:
  TempDir directory_{"kivo-unanswering"};
  std::filesystem::path socket_;
  int fd_ = -1;
};

}  // namespace kivo::testing
