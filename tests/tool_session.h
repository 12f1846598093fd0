// One run of a tool driven step by step as the host drives it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/child_process.h"
#include "tests/sandbox.h"

namespace kivo::hosttest {

// Long enough for a sanitised build on a busy machine; a hang still fails.
inline constexpr Milliseconds kStepTimeout{30000};

// What one run of a tool left behind.
struct ToolRun {
  std::string output;  // every byte written to standard output
  ChildExit exit;
  std::string errors;  // standard error
};

// One run of a tool in a sandbox, driven step by step as the host drives
// it: write the request, read the map reply, answer, read the rest.
class ToolSession {
 public:
  ToolSession(Sandbox& sandbox, const std::string& binary);
  // Any program with arguments, `argv[0]` a path.
  ToolSession(Sandbox& sandbox, const std::vector<std::string>& argv);

  bool started() const { return child_ != nullptr; }
  bool send(std::string_view bytes);
  // The next line of output (with its line feed), or what came before the
  // output ended or the timeout passed.
  std::string readLine(Milliseconds timeout = kStepTimeout);
  // Closes standard input, reads the remaining output and waits for the exit.
  ToolRun finish(Milliseconds timeout = kStepTimeout);

 private:
  std::filesystem::path stderrFile_;  // before child_: the start sets it
  std::unique_ptr<ChildProcess> child_;
  std::string output_;
};

// Writes all of `input` in one write, closes standard input, and collects
// the run.
ToolRun runWithInput(Sandbox& sandbox, const std::string& binary, std::string_view input);

// The host's usual exchange: writes `requestLine` and a line feed, waits
// for the first reply line, then writes `confirmation` (when given) and
// closes standard input.
ToolRun runSync(Sandbox& sandbox, const std::string& binary, std::string_view requestLine,
                std::optional<std::string_view> confirmation = "go\n");

}  // namespace kivo::hosttest
