// openToolStore() of the tools' builds without EDS (kivo_openstore): a run
// that chooses EDS hands itself over to the tool's EDS build.
#include "eventstore/open_event_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "eventstore/privacy.h"
#include "eventstore/unusable_store.h"

namespace kivo {

namespace {

namespace fs = std::filesystem;

// Where the EDS build of the tool is looked for, beside an executable in
// `executableDirectory`, in the order tried: the installed layout
// (/usr/libexec/kivo/kivo-reminders-eds for /usr/bin/), then the build tree
// (the same directory).
std::vector<fs::path> edsBuildPaths(const fs::path& executableDirectory, std::string_view toolName) {
  const std::string name = std::string(toolName) + "-eds";
  // KIVO_EDS_BUILDS_FROM_BINDIR is where the install puts the EDS builds,
  // relative to where it puts the tools ("../libexec/kivo").
  return {(executableDirectory / KIVO_EDS_BUILDS_FROM_BINDIR / name).lexically_normal(),
          executableDirectory / name};
}

// Replaces this process with the tool's EDS build; returns only when that
// failed, with the reason for the user. The executable's directory comes
// from the kernel: argv[0] and PATH are the caller's to choose.
std::string handOverToEds(std::string_view toolName, char* const argv[]) {
  const std::string lead = "the settings choose the Evolution Data Server ([store] backend=eds), but " +
                           std::string(toolName) + "-eds, the build of this tool that reads it, ";
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return lead + "cannot be looked for (/proc/self/exe: " + error.message() + "); the store is not used";
  std::string failures;
  for (const fs::path& path : edsBuildPaths(executable.parent_path(), toolName)) {
    execv(path.c_str(), argv);
    const int reason = errno;
    if (!failures.empty()) failures += ", ";
    failures += path.string() + ": " + (reason == ENOENT ? "not installed" : std::strerror(reason));
  }
  return lead + "cannot be started (" + failures + "); the store is not used";
}

}  // namespace

std::unique_ptr<EventStore> openToolStore(const Settings& settings, std::string_view toolName, char* const argv[]) {
  if (chosenBackend(settings) != StoreBackend::Eds) return openEventStore(settings);
  return withPrivacySettings(openUnusableStore(handOverToEds(toolName, argv)), settings);
}

}  // namespace kivo
