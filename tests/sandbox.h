// A private home for one end-to-end test, and the children started in it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"

namespace kivo::hosttest {

using testing::ChildExit;
using testing::ChildProcess;
using testing::Clock;
using testing::Milliseconds;

// A private temporary home for one test: the store root, the XDG config,
// data and cache directories and the stderr files of the children all live
// under one fresh directory, removed again at the end. Children see only
// the environment built here, so nothing of the developer's own settings or
// reminders takes part in a test.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // KIVO_STORE. Not created here: a fresh store is the tool's to create.
  std::filesystem::path storeRoot() const { return dir() / "store"; }
  std::filesystem::path configHome() const { return dir() / "config"; }
  std::filesystem::path dataHome() const { return dir() / "data"; }
  std::filesystem::path cacheHome() const { return dir() / "cache"; }

  // The children's environment: the directories above, TZ=Europe/Berlin,
  // a UTF-8 locale, PATH, and the sanitizer options of this process.
  std::vector<std::string> environment() const;

  // Writes $XDG_CONFIG_HOME/kivo/settings.ini.
  void writeSettings(const std::string& text) const;

  // Changes the environment of the children started from now on: sets
  // NAME=value (replacing the sandbox's own value), or removes NAME.
  void setVariable(const std::string& nameEqualsValue);
  void removeVariable(const std::string& name);

  // Starts `argv` in this environment; its stderr goes to a new file
  // under dir() whose path is stored in `stderrFile` when given.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      std::filesystem::path* stderrFile = nullptr);

 private:
  testing::TempDir dir_{"kivo-e2e"};
  int started_ = 0;
  std::vector<std::string> changes_;  // "NAME=value" to set, "NAME" to remove, in order
};

using testing::readFile;

// testing::writeFile, then mode 0600: the files of a user's store are
// private to the user, as the peers and the tools write them.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kivo::hosttest
