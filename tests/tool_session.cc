/*
 * Drives one child process through its pipes. Lines taken by readLine are also kept, so finish can
 * return the whole output together with the exit and standard error. If the child did not start,
 * each step still returns: send gives false, readLine an empty string, and finish a run with an
 * error text. The free functions are fixed sequences of these calls.
 */
#include "tests/tool_session.h"

namespace kivo::hosttest {

ToolSession::ToolSession(Sandbox& sandbox, const std::string& binary)
    : ToolSession(sandbox, std::vector<std::string>{binary}) {}

ToolSession::ToolSession(Sandbox& sandbox, const std::vector<std::string>& argv)
    : child_(sandbox.start(argv, &stderrFile_)) {}

bool ToolSession::send(std::string_view bytes) { return child_ && child_->write(bytes); }

std::string ToolSession::readLine(Milliseconds timeout) {
  if (!child_) return {};
  std::string line = child_->readLine(timeout);
  output_ += line;
  return line;
}

ToolRun ToolSession::finish(Milliseconds timeout) {
  ToolRun run;
  if (!child_) {
    run.errors = "the tool could not be started";
    return run;
  }
  // Closed before reading on, since a tool that reads until its input ends would otherwise keep
  // its output open until the timeout.
  child_->closeInput();
  const auto deadline = Clock::now() + timeout;
  output_ += child_->readToEnd(timeout);
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  // Reading and waiting share one deadline: of 30000 ms, a read that took 29000 leaves 1000. A
  // deadline already passed gives 0, not a negative wait.
  run.exit = child_->wait(std::max(left, Milliseconds(0)));
  run.output = output_;
  run.errors = readFile(stderrFile_);
  return run;
}

ToolRun runWithInput(Sandbox& sandbox, const std::string& binary, std::string_view input) {
  ToolSession session(sandbox, binary);
  session.send(input);
  return session.finish();
}

ToolRun runSync(Sandbox& sandbox, const std::string& binary, std::string_view requestLine,
                std::optional<std::string_view> confirmation) {
  ToolSession session(sandbox, binary);
  session.send(std::string(requestLine) + "\n");
  // The returned line is not needed here; the call makes the confirmation wait for the reply.
  session.readLine();
  if (confirmation) session.send(*confirmation);
  return session.finish();
}

}  // namespace kivo::hosttest
