// The vdir store's problem sink that names each problem once.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "common/problem_sink.h"

namespace kivo {

// Where the store names what it refused, repaired or could not read: a
// damaged file, a symbolic link where none may be, debris it removed. Each
// text is passed on once, however often the store meets the same thing.
// Safe to call from several threads.
class ProblemReport {
 public:
  // Without a sink: standard error, as "<program>: <message>".
  explicit ProblemReport(ProblemSink sink = {});

  void operator()(const std::string& message);

 private:
  ProblemSink sink_;
  std::mutex mutex_;
  std::set<std::string> said_;
};

}  // namespace kivo
