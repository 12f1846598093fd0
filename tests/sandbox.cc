/*
 * Builds the private home of one test and the environment its children get. The constructor makes
 * the directories, and setVariable and removeVariable only record changes. Each start composes the
 * environment anew from the fixed entries, this process's sanitizer options and those changes, so
 * a child already running is not affected.
 */
#include "tests/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>


namespace kivo::hosttest {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  fs::create_directories(configHome());
  fs::create_directories(dataHome());
  fs::create_directories(cacheHome());
  fs::create_directories(dir() / "home");
}

std::vector<std::string> Sandbox::environment() const {
  std::vector<std::string> env = {
      "KIVO_STORE=" + storeRoot().string(),
      "XDG_CONFIG_HOME=" + configHome().string(),
      "XDG_DATA_HOME=" + dataHome().string(),
      "XDG_CACHE_HOME=" + cacheHome().string(),
      "HOME=" + (dir() / "home").string(),
      "TZ=Europe/Berlin",
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Applied in order, so the last change to a name wins. "TZ=UTC" drops the entry
  // "TZ=Europe/Berlin" and is then added itself; a plain "TZ" only drops it.
  for (const std::string& change : changes_) {
    const std::string name = change.substr(0, change.find('='));
    // The "=" belongs to the match, so that removing LANG would leave a LANGUAGE entry alone.
    std::erase_if(env, [&](const std::string& line) { return line.rfind(name + "=", 0) == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

void Sandbox::setVariable(const std::string& nameEqualsValue) { changes_.push_back(nameEqualsValue); }

void Sandbox::removeVariable(const std::string& name) { changes_.push_back(name); }

void Sandbox::writeSettings(const std::string& text) const { writeFile(configHome() / "kivo" / "settings.ini", text); }

std::unique_ptr<ChildProcess> Sandbox::start(const std::vector<std::string>& argv, fs::path* stderrFile) {
  // The counter gives each child its own file, stderr-1.txt, stderr-2.txt and so on, so a later
  // run does not overwrite an earlier one's errors.
  fs::path errors = dir() / ("stderr-" + std::to_string(++started_) + ".txt");
  if (stderrFile) *stderrFile = errors;
  return ChildProcess::start(argv, environment(), errors);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  testing::writeFile(path, bytes);
  // chmod is not subject to the umask, so the mode does not depend on the developer's shell.
  chmod(path.c_str(), 0600);
}

}  // namespace kivo::hosttest
