/*
 * Writes a problem to standard error as one line built beforehand, resuming after partial writes
 * and interrupts and giving up silently when a write fails.
 */
#include "common/problem_sink.h"

#include <errno.h>
#include <unistd.h>

namespace kivo {

void toStandardError(const std::string& problem) {
  std::string line = std::string(program_invocation_short_name) + ": " + problem + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t put = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    written += static_cast<size_t>(put);
  }
}

}  // namespace kivo
