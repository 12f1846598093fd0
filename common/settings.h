// The user's settings file and the environment, as the tools read them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

// What the user's settings file and the environment say. The file is
// $XDG_CONFIG_HOME/kivo/settings.ini (~/.config when unset), a key file:
//
//   [store]
//   root=/path/to/vdir/tree
//   backend=vdir            (or eds: the desktop's Evolution Data Server)
//   [privacy]
//   deny-reminders=true
//   deny-calendar=false
//   deny-speech=false
//
// Missing file, group or key means the default: the store under the XDG data
// directory, nothing denied. Only a regular file of at most
// kMaxSettingsBytes is read; anything else in its place is named and counts
// as malformed. Unknown groups and keys are named; an unknown key that
// looks like a privacy switch (another spelling or letter case of one, or
// any key in a group named like [privacy]) denies what it seems to govern.
inline constexpr size_t kMaxSettingsBytes = 64 * 1024;

struct Settings {
  // KIVO_STORE when set, else [store] root, else $XDG_DATA_HOME/kivo/store.
  std::filesystem::path storeRoot;
  // The backend that holds reminders and events, as written in [store]
  // backend: "vdir" without one, and whenever KIVO_STORE is set (it names a
  // vdir tree). Any other text is kept as written for the store to name.
  std::string storeBackend = "vdir";
  // Where the tools keep what they can rebuild from the store at any time:
  // $XDG_CACHE_HOME/kivo (an absolute XDG_CACHE_HOME only), else
  // $HOME/.cache/kivo; empty when neither is known.
  std::filesystem::path cacheDirectory;
  bool denyReminders = false;
  bool denyCalendar = false;
  bool denySpeech = false;
  // One line per problem found (an unreadable or malformed file, a value
  // that is not a boolean, an unknown name). A switch whose value could not
  // be read is set to deny; a file that cannot be read or parsed at all
  // denies everything.
  std::vector<std::string> problems;
};

// Reads the settings for this process from its environment and files.
Settings loadSettings();

// Reads them from an explicit file path and environment values (empty
// string = unset); loadSettings() is this with the real ones.
Settings loadSettingsFrom(const std::filesystem::path& settingsFile, const std::string& kivoStoreEnv,
                          const std::string& xdgDataHomeEnv, const std::string& homeEnv,
                          const std::string& xdgCacheHomeEnv = "");

// Where loadSettings() looks for the settings file.
std::filesystem::path settingsFilePath();

// Writes each problem to standard error, prefixed with the program name.
void reportSettingsProblems(const Settings& settings, const char* programName);

}  // namespace kivo
