#include "eventstore/vdir/problem_report.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {

namespace {

// One write per line, so lines of several threads do not interleave.
void toStandardError(const std::string& message) {
  std::string line = std::string(program_invocation_short_name) + ": " + message + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t put = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    written += static_cast<size_t>(put);
  }
}

}  // namespace

ProblemReport::ProblemReport(Sink sink) : sink_(sink ? std::move(sink) : Sink(toStandardError)) {}

void ProblemReport::operator()(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (!said_.insert(message).second) return;
  }
  sink_(message);
}

}  // namespace kivo
