#include "dictate/testing/unanswering_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kivo::testing {

UnansweringServer::UnansweringServer() : socket_(directory_.path() / "native") {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(address.sun_path, socket_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  // Room for every connection a test makes, none of them accepted.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + socket_.string());
  }
}

UnansweringServer::~UnansweringServer() { ::close(fd_); }

bool UnansweringServer::waitForConnection(double seconds) const {
  // A connection waiting to be accepted makes the socket readable; it is
  // never accepted, so it stays so.
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(seconds * 1000)) == 1;
}

}  // namespace kivo::testing
