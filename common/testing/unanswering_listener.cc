/*
 * Opens a stream socket that listens but is never accepted from, on a Unix path or a loopback
 * port. The constructor fills in the address and leaves the rest to listenOn(), which sets fd_.
 * The loopback port is read back only after that, since bind() is what picks it.
 */
#include "common/testing/unanswering_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kivo::testing {

UnansweringListener::UnansweringListener(Kind kind) {
  if (kind == Kind::kUnixSocket) {
    directory_ = std::make_unique<TempDir>("kivo-unanswering");
    socket_ = directory_->path() / "native";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused; the strcpy() below relies on this.
    if (socket_.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::strcpy(address.sun_path, socket_.c_str());
    listenOn(AF_UNIX, &address, sizeof address, socket_.string());
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // any free port
  listenOn(AF_INET, &address, sizeof address, "the loopback address");
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot read the port of the loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

// Closes fd_ itself on failure, because the destructor does not run for an object whose
// constructor throws.
void UnansweringListener::listenOn(int domain, const void* address, size_t size, const std::string& where) {
  fd_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  // Room for every connection a test makes, none of them accepted.
  if (::bind(fd_, static_cast<const sockaddr*>(address), static_cast<socklen_t>(size)) != 0 ||
      ::listen(fd_, 64) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + where);
  }
}

UnansweringListener::~UnansweringListener() { ::close(fd_); }

std::string UnansweringListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool UnansweringListener::waitForConnection(double seconds) const {
  // A connection waiting to be accepted makes the socket readable; it is
  // never accepted, so it stays so.
  pollfd waiting{fd_, POLLIN, 0};
  // Seconds become whole milliseconds, so 0.25 gives 250. A time-out (0) and a failed poll (-1)
  // both read as false.
  return ::poll(&waiting, 1, static_cast<int>(seconds * 1000)) == 1;
}

}  // namespace kivo::testing
