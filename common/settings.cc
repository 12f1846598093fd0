#include "common/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <glib.h>

namespace kivo {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The settings file's bytes. Only a regular file of at most
// kMaxSettingsBytes is read; it is opened without blocking, so a FIFO or a
// device in its place cannot hang the run.
struct FileBytes {
  bool absent = false;
  std::optional<std::string> bytes;  // nothing when absent or refused
  std::string problem;               // why it was refused
};

FileBytes readSettingsBytes(const std::filesystem::path& path) {
  FileBytes result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result.absent = errno == ENOENT;
    result.problem = std::strerror(errno);
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    result.problem = "not a regular file";
  } else if (info.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    result.problem = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
  } else {
    std::string bytes(kMaxSettingsBytes + 1, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.problem = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (result.problem.empty() && filled > kMaxSettingsBytes) {
      result.problem = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
    } else if (result.problem.empty()) {
      bytes.resize(filled);
      result.bytes = std::move(bytes);
    }
  }
  ::close(fd);
  return result;
}

// A name's letters and digits, lower case: "Deny_Reminders" and
// "deny reminders" both give "denyreminders".
std::string folded(std::string_view name) {
  std::string letters;
  for (unsigned char c : name) {
    if (std::isalnum(c)) letters.push_back(static_cast<char>(std::tolower(c)));
  }
  return letters;
}

bool mentions(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// What an unknown key seems meant to switch: nothing when it does not look
// like a privacy switch (outside a group named like [privacy] and with no
// word like "deny" in it), else the accesses its name mentions, or all of
// them when it mentions none.
struct Governed {
  bool reminders = false, calendar = false, speech = false;
  bool any() const { return reminders || calendar || speech; }
};

Governed governedBy(std::string_view group, std::string_view key) {
  std::string g = folded(group), k = folded(key);
  bool privacyLike = mentions(g, {"priv"}) || mentions(k, {"deny", "allow", "priv", "block", "permi", "grant"});
  Governed governed;
  if (!privacyLike) return governed;
  governed.reminders = mentions(k, {"remind", "todo", "task"});
  governed.calendar = mentions(k, {"calend", "event"});
  governed.speech = mentions(k, {"speech", "dictat", "micro", "voice"});
  if (!governed.any()) governed.reminders = governed.calendar = governed.speech = true;
  return governed;
}

std::string accessNames(const Governed& governed) {
  std::string names;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(governed.reminders, "reminders");
  add(governed.calendar, "calendar");
  add(governed.speech, "speech");
  return names;
}

// Names every group and key the tool does not know. An unknown key that
// looks like a privacy switch (a misspelling, another letter case) denies
// the access it seems to govern, whatever its value: a switch that is not
// understood never grants.
void checkNames(GKeyFile* file, const std::string& path, Settings& settings) {
  gchar** groups = g_key_file_get_groups(file, nullptr);
  for (gchar** group = groups; *group != nullptr; ++group) {
    const std::string groupName = *group;
    const bool knownGroup = groupName == "store" || groupName == "privacy";
    if (!knownGroup) settings.problems.push_back(path + ": unknown group [" + groupName + "]");
    gchar** keys = g_key_file_get_keys(file, *group, nullptr, nullptr);
    for (gchar** key = keys; keys != nullptr && *key != nullptr; ++key) {
      const std::string keyName = *key;
      const bool known = (groupName == "store" && (keyName == "root" || keyName == "backend")) ||
                         (groupName == "privacy" && (keyName == "deny-reminders" || keyName == "deny-calendar" ||
                                                     keyName == "deny-speech"));
      if (known) continue;
      Governed governed = governedBy(groupName, keyName);
      std::string problem = path + ": unknown key \"" + keyName + "\" in [" + groupName + "]";
      if (governed.any()) {
        problem += ", taken for a misspelt privacy switch: " + accessNames(governed) + " denied";
        settings.denyReminders = settings.denyReminders || governed.reminders;
        settings.denyCalendar = settings.denyCalendar || governed.calendar;
        settings.denySpeech = settings.denySpeech || governed.speech;
      }
      if (knownGroup || governed.any()) settings.problems.push_back(problem);
    }
    g_strfreev(keys);
  }
  g_strfreev(groups);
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

void denyEverything(Settings& settings) { settings.denyReminders = settings.denyCalendar = settings.denySpeech = true; }

}  // namespace

std::filesystem::path settingsFilePath() {
  std::string configHome = env("XDG_CONFIG_HOME");
  std::filesystem::path base = !configHome.empty() ? std::filesystem::path(configHome)
                                                   : std::filesystem::path(env("HOME")) / ".config";
  return base / "kivo" / "settings.ini";
}

Settings loadSettingsFrom(const std::filesystem::path& settingsFile, const std::string& kivoStoreEnv,
                          const std::string& xdgDataHomeEnv, const std::string& homeEnv,
                          const std::string& xdgCacheHomeEnv) {
  Settings settings;
  std::string rootFromFile;
  std::string backendFromFile;

  FileBytes contents = readSettingsBytes(settingsFile);
  if (contents.bytes) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (g_key_file_load_from_data(file, contents.bytes->data(), contents.bytes->size(), G_KEY_FILE_NONE, &error)) {
      if (gchar* root = g_key_file_get_string(file, "store", "root", nullptr)) {
        rootFromFile = root;
        g_free(root);
      }
      if (gchar* backend = g_key_file_get_string(file, "store", "backend", nullptr)) {
        backendFromFile = backend;
        g_free(backend);
      }
      // Each switch is read, then misspelt ones may deny on top.
      settings.denyReminders = readSwitch(file, "deny-reminders", settingsFile, settings.problems);
      settings.denyCalendar = readSwitch(file, "deny-calendar", settingsFile, settings.problems);
      settings.denySpeech = readSwitch(file, "deny-speech", settingsFile, settings.problems);
      checkNames(file, settingsFile.string(), settings);
    } else {
      settings.problems.push_back(settingsFile.string() + ": " + error->message + "; access denied");
      denyEverything(settings);
      g_error_free(error);
    }
    g_key_file_free(file);
  } else if (!contents.absent) {
    settings.problems.push_back(settingsFile.string() + ": not read, " + contents.problem + "; access denied");
    denyEverything(settings);
  }

  if (kivoStoreEnv.empty() && !backendFromFile.empty()) settings.storeBackend = backendFromFile;
  if (!kivoStoreEnv.empty()) {
    settings.storeRoot = kivoStoreEnv;
  } else if (!rootFromFile.empty()) {
    settings.storeRoot = rootFromFile;
  } else {
    std::filesystem::path dataHome = !xdgDataHomeEnv.empty() ? std::filesystem::path(xdgDataHomeEnv)
                                                             : std::filesystem::path(homeEnv) / ".local" / "share";
    settings.storeRoot = dataHome / "kivo" / "store";
  }
  // A relative XDG_CACHE_HOME is invalid and ignored.
  if (std::filesystem::path(xdgCacheHomeEnv).is_absolute()) {
    settings.cacheDirectory = std::filesystem::path(xdgCacheHomeEnv) / "kivo";
  } else if (std::filesystem::path(homeEnv).is_absolute()) {
    settings.cacheDirectory = std::filesystem::path(homeEnv) / ".cache" / "kivo";
  }
  return settings;
}

Settings loadSettings() {
  return loadSettingsFrom(settingsFilePath(), env("KIVO_STORE"), env("XDG_DATA_HOME"), env("HOME"),
                          env("XDG_CACHE_HOME"));
}

void reportSettingsProblems(const Settings& settings, const char* programName) {
  for (const std::string& problem : settings.problems) std::fprintf(stderr, "%s: %s\n", programName, problem.c_str());
}

}  // namespace kivo
