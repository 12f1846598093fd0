#include "common/settings.h"

#include <cstdio>
#include <cstdlib>

#include <glib.h>

namespace kivo {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Reads one privacy switch; a present key that is not a boolean denies.
bool readSwitch(GKeyFile* file, const char* key, const std::filesystem::path& path,
                std::vector<std::string>& problems) {
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(file, "privacy", key, &error);
  if (error == nullptr) return value;
  bool missing = error->domain == G_KEY_FILE_ERROR &&
                 (error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND || error->code == G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
  if (!missing) problems.push_back(path.string() + ": [privacy] " + key + ": " + error->message + "; access denied");
  g_error_free(error);
  return !missing;
}

}  // namespace

std::filesystem::path settingsFilePath() {
  std::string configHome = env("XDG_CONFIG_HOME");
  std::filesystem::path base = !configHome.empty() ? std::filesystem::path(configHome)
                                                   : std::filesystem::path(env("HOME")) / ".config";
  return base / "kivo" / "settings.ini";
}

Settings loadSettingsFrom(const std::filesystem::path& settingsFile, const std::string& kivoStoreEnv,
                          const std::string& xdgDataHomeEnv, const std::string& homeEnv) {
  Settings settings;
  std::string rootFromFile;

  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (g_key_file_load_from_file(file, settingsFile.c_str(), G_KEY_FILE_NONE, &error)) {
    if (gchar* root = g_key_file_get_string(file, "store", "root", nullptr)) {
      rootFromFile = root;
      g_free(root);
    }
    settings.denyReminders = readSwitch(file, "deny-reminders", settingsFile, settings.problems);
    settings.denyCalendar = readSwitch(file, "deny-calendar", settingsFile, settings.problems);
    settings.denySpeech = readSwitch(file, "deny-speech", settingsFile, settings.problems);
  } else {
    bool absent = error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (!absent) {
      settings.problems.push_back(settingsFile.string() + ": " + error->message + "; access denied");
      settings.denyReminders = settings.denyCalendar = settings.denySpeech = true;
    }
    g_error_free(error);
  }
  g_key_file_free(file);

  if (!kivoStoreEnv.empty()) {
    settings.storeRoot = kivoStoreEnv;
  } else if (!rootFromFile.empty()) {
    settings.storeRoot = rootFromFile;
  } else {
    std::filesystem::path dataHome = !xdgDataHomeEnv.empty() ? std::filesystem::path(xdgDataHomeEnv)
                                                             : std::filesystem::path(homeEnv) / ".local" / "share";
    settings.storeRoot = dataHome / "kivo" / "store";
  }
  return settings;
}

Settings loadSettings() {
  return loadSettingsFrom(settingsFilePath(), env("KIVO_STORE"), env("XDG_DATA_HOME"), env("HOME"));
}

void reportSettingsProblems(const Settings& settings, const char* programName) {
  for (const std::string& problem : settings.problems) std::fprintf(stderr, "%s: %s\n", programName, problem.c_str());
}

}  // namespace kivo
