// A Radicale CalDAV server on a loopback port, for one test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/signal_cleanup.h"

namespace kivo::hosttest {

// A Radicale CalDAV server for one test, on a free loopback port, with its
// configuration, storage and log under a directory of the test's. Any login
// name is accepted with any password, and everyone, anonymous clients
// included, may read and write: a server that only this machine reaches and
// that holds nothing but test data. Stopped by process id when the object
// goes, and when a signal ends the test (see SignalCleanup).
class RadicaleServer {
 public:
  // Null, with `error` set, when the server does not start and answer.
  static std::unique_ptr<RadicaleServer> start(const std::filesystem::path& dir, std::string& error);
  ~RadicaleServer();
  RadicaleServer(const RadicaleServer&) = delete;
  RadicaleServer& operator=(const RadicaleServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const;
  // http://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  // Where the server keeps the collection at `path` ("/kivo/tasks/").
  std::filesystem::path storageOf(const std::string& path) const;

  // Stops the server (SIGTERM, then SIGKILL) and starts it again on the
  // same port and storage; false when it does not answer again.
  void stop();
  bool restart(std::string& error);

 private:
  RadicaleServer() = default;
  bool launch(std::string& error);

  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
  std::unique_ptr<testing::SignalCleanup> onSignal_;
};

// One HTTP exchange through curl.
struct HttpReply {
  int status = 0;  // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& headers = {});

}  // namespace kivo::hosttest
