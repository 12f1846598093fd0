#pragma once

#include <string>

namespace kivo::edstest {

// A web server that has hung: a TCP socket on the loopback address that
// takes connections and never answers them. The kernel completes a
// connection to a listening socket without accept(), so nothing runs here;
// a client that sent its request waits for an answer until it gives up or
// the object goes, which closes the socket and every connection to it.
class HangingListener {
 public:
  // Throws std::runtime_error when the socket cannot be made.
  HangingListener();
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;

  // Waits up to `seconds` for a client to connect; true once one has.
  bool waitForConnection(double seconds) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kivo::edstest
