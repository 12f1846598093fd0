#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace kivo {

// Where the store names what it refused, repaired or could not read: a
// damaged file, a symbolic link where none may be, debris it removed. Each
// text is passed on once, however often the store meets the same thing.
// Safe to call from several threads.
class ProblemReport {
 public:
  using Sink = std::function<void(const std::string& message)>;
  // Without a sink: standard error, as "<program>: <message>".
  explicit ProblemReport(Sink sink = {});

  void operator()(const std::string& message);

 private:
  Sink sink_;
  std::mutex mutex_;
  std::set<std::string> said_;
};

}  // namespace kivo
