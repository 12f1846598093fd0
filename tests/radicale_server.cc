/*
 * Runs a private Radicale process for a test and talks HTTP to it. start() picks a port, writes
 * the rights and config files, then hands over to launch(), which spawns the process and polls the
 * port until it accepts a connection. The port and directory stay fixed for the object's life, so
 * stop() followed by launch() brings back the same server on the same data. httpRequest() is
 * independent of the class and passes its input and output through files in a scratch directory.
 */
#include "tests/radicale_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/sandbox.h"

namespace kivo::hosttest {

namespace fs = std::filesystem;

namespace {

// A port nobody listens on now (the kernel's pick for a socket bound to 0).
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Binding to port 0 makes the kernel choose, and getsockname reads the choice back. If either
  // call fails the result stays 0, which start() reports as an error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Runs from the signal cleanup, with only a pid to go by. Signal 0 merely probes whether the pid
// exists, so the grace period is at most 100 x 20 ms = 2 s before SIGKILL.
void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
}

}  // namespace

std::unique_ptr<RadicaleServer> RadicaleServer::start(const fs::path& dir, std::string& error) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<RadicaleServer> server(new RadicaleServer);
  server->dir_ = dir;
  server->port_ = freeLoopbackPort();
  if (server->port_ == 0) {
    error = "no free loopback port";
    return nullptr;
  }
  fs::create_directories(dir / "collections");
  writeFile(dir / "rights", "[everyone]\nuser: .*\ncollection: .*\npermissions: RrWw\n");
  writeFile(dir / "config", "[server]\nhosts = 127.0.0.1:" + std::to_string(server->port_) +
                                "\n[auth]\ntype = none\n[rights]\ntype = from_file\nfile = " +
                                (dir / "rights").string() + "\n[storage]\nfilesystem_folder = " +
                                (dir / "collections").string() +
                                "\n[web]\ntype = none\n[logging]\nlevel = info\nmask_passwords = True\n");
  if (!server->launch(error)) return nullptr;
  return server;
}

bool RadicaleServer::launch(std::string& error) {
  testing::ChildProcess::Options options;
  options.environment = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "LANG=C.UTF-8"};
  options.stderrFile = dir_ / "radicale.log";
  options.stdinFile = "/dev/null";
  process_ = testing::ChildProcess::start({"/usr/bin/radicale", "--config", (dir_ / "config").string()}, options);
  if (!process_) {
    error = "cannot start /usr/bin/radicale";
    return false;
  }
  // The pid is captured by value, so the cleanup does not depend on process_.
  onSignal_ = std::make_unique<testing::SignalCleanup>(testing::SignalCleanup::Phase::Processes,
                                                       [pid = process_->pid()] { endProcess(pid); });
  // waitForCode doubles as the pause between attempts: 300 rounds of up to 0.05 s give the server
  // about 15 s. A result from it ends the polling early.
  for (int i = 0; i < 300; ++i) {
    if (accepts(port_)) return true;
    if (process_->waitForCode(testing::Seconds(0.05))) break;
  }
  error = "radicale did not answer on port " + std::to_string(port_) + ": " + readFile(dir_ / "radicale.log");
  stop();
  return false;
}

RadicaleServer::~RadicaleServer() { stop(); }

pid_t RadicaleServer::pid() const { return process_ ? process_->pid() : -1; }

// Does nothing when no process is held, so the destructor may follow an explicit stop() or a
// failed launch(). The signal cleanup is dropped last, which keeps the process covered during the
// wait.
void RadicaleServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(testing::Seconds(5));  // killed at the deadline
  process_.reset();
  onSignal_.reset();
}

bool RadicaleServer::restart(std::string& error) {
  stop();
  return launch(error);
}

std::string RadicaleServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

fs::path RadicaleServer::storageOf(const std::string& path) const {
  fs::path stored = dir_ / "collections" / "collection-root";
  // "/kivo/tasks/" splits into "", "kivo" and "tasks"; skipping the empty part leaves
  // collections/collection-root/kivo/tasks.
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (!part.empty()) stored /= part;
  }
  return stored;
}

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
  testing::TempDir scratch("kivo-http");
  writeFile(scratch.path() / "body", body);
  // Headers and body go to files, so standard output carries just the status code.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-X", method, "-D", (scratch.path() / "headers").string(),
                                   "-o", (scratch.path() / "reply").string(), "-w", "%{http_code}"};
  if (!body.empty()) {
    // Unlike -d, this keeps the line breaks of the file, which iCalendar text needs.
    argv.push_back("--data-binary");
    argv.push_back("@" + (scratch.path() / "body").string());
  }
  for (const std::string& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  testing::ChildProcess::Options options;
  options.environment = {"PATH=/usr/bin:/bin"};
  std::unique_ptr<testing::ChildProcess> curl = testing::ChildProcess::start(argv, options);
  HttpReply reply;
  if (!curl) return reply;
  const std::string code = curl->readToEnd(testing::Seconds(30));
  curl->wait(testing::Seconds(5));
  // curl prints 000 when no response came, which becomes status 0.
  reply.status = std::atoi(code.c_str());
  reply.body = readFile(scratch.path() / "reply");
  std::istringstream lines(readFile(scratch.path() / "headers"));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    // Skips the status line and the blank line at the end. Splitting at the first colon keeps
    // later ones in the value; a repeated header keeps its last value.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    reply.headers[name] = value;
  }
  return reply;
}

}  // namespace kivo::hosttest
