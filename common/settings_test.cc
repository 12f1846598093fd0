/*
 * Drives loadSettingsFrom with files in a temporary directory and with environment values passed
 * as arguments, so the expected settings do not depend on the real environment. The fixture owns
 * the directory; write() puts settings.ini in it and returns the path to load. An absent file or
 * key must yield defaults, while a file or privacy switch that cannot be understood must deny
 * access and leave a line in problems. Table cases reuse one file name, and the refused kinds of
 * file are loaded on a second thread so that a hang shows as a failure.
 */
#include "common/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace kivo {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    std::filesystem::path file = dir_ / "settings.ini";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned. An earlier settings.ini is truncated, which lets one test call this
    // repeatedly.
    std::ofstream(file) << text;
    return file;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its path from this one.
  testing::TempDir temp_{"kivo-settings"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  // A missing file fails to open with ENOENT, the one open error that counts as absent. Any other
  // would add a problem and deny everything.
  Settings s = loadSettingsFrom(dir_ / "missing.ini", "", "", "/home/u");
  EXPECT_EQ(s.storeRoot, "/home/u/.local/share/kivo/store");
  EXPECT_FALSE(s.denyReminders || s.denyCalendar || s.denySpeech);
  EXPECT_TRUE(s.problems.empty());
  // A data home replaces the whole $HOME/.local/share part, so /home/u no longer shows in the
  // result.
  EXPECT_EQ(loadSettingsFrom(dir_ / "missing.ini", "", "/data", "/home/u").storeRoot, "/data/kivo/store");
}

TEST_F(SettingsTest, CacheDirectoryFromEnvironment) {
  struct Case {
    const char* xdgCacheHome;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/cache", "/home/u", "/cache/kivo"},
      {"", "/home/u", "/home/u/.cache/kivo"},
      {"relative/cache", "/home/u", "/home/u/.cache/kivo"},  // relative: ignored
      {"", "", ""},                                          // nowhere to keep one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loadSettingsFrom(dir_ / "missing.ini", "", "", c.home, c.xdgCacheHome).cacheDirectory, c.expected)
        << c.xdgCacheHome << " " << c.home;
  }
}

TEST_F(SettingsTest, StoreRootFromFileLosesToEnvironment) {
  auto file = write("[store]\nroot=/from/file\n");
  EXPECT_EQ(loadSettingsFrom(file, "", "", "/home/u").storeRoot, "/from/file");
  EXPECT_EQ(loadSettingsFrom(file, "/from/env", "", "/home/u").storeRoot, "/from/env");
}

// KIVO_STORE drops the file's backend as well as its root: with "/from/env" set, backend=eds still
// gives "vdir".
TEST_F(SettingsTest, TheBackendComesFromTheFileUnlessTheEnvironmentNamesAVdirTree) {
  EXPECT_EQ(loadSettingsFrom(dir_ / "missing.ini", "", "", "/home/u").storeBackend, "vdir");
  struct Case {
    const char* text;
    const char* env;
    const char* backend;
  } cases[] = {
      {"[store]\nbackend=eds\n", "", "eds"},
      {"[store]\nbackend=vdir\n", "", "vdir"},
      {"[store]\nbackend=eds\n", "/from/env", "vdir"},
      {"[store]\nbackend=Evolution\n", "", "Evolution"},  // kept for the store to name
      {"[store]\nroot=/x\n", "", "vdir"},
  };
  for (const Case& c : cases) {
    Settings s = loadSettingsFrom(write(c.text), c.env, "", "/home/u");
    EXPECT_EQ(s.storeBackend, c.backend) << c.text << " KIVO_STORE=" << c.env;
    // The message is evaluated only when the expectation fails, that is when problems has an
    // entry, so front() is not called on an empty vector.
    EXPECT_TRUE(s.problems.empty()) << c.text << ": " << s.problems.front();
  }
}

TEST_F(SettingsTest, PrivacySwitches) {
  auto file = write("[privacy]\ndeny-reminders=true\ndeny-speech=false\n");
  Settings s = loadSettingsFrom(file, "", "", "/home/u");
  EXPECT_TRUE(s.denyReminders);
  EXPECT_FALSE(s.denyCalendar);
  EXPECT_FALSE(s.denySpeech);
  EXPECT_TRUE(s.problems.empty());
}

TEST_F(SettingsTest, MalformedSettingsDenyWhatTheyGovern) {
  // "perhaps" is no boolean, so that switch alone denies; the absent deny-reminders keeps its
  // default.
  Settings badValue = loadSettingsFrom(write("[privacy]\ndeny-calendar=perhaps\n"), "", "", "/home/u");
  EXPECT_TRUE(badValue.denyCalendar);
  EXPECT_FALSE(badValue.denyReminders);
  ASSERT_EQ(badValue.problems.size(), 1u);
  EXPECT_NE(badValue.problems[0].find("settings.ini"), std::string::npos);

  // A line outside any group makes the key file parser reject the whole text. No single switch can
  // be singled out then, so all three deny, with one problem for the file.
  Settings unparsable = loadSettingsFrom(write("this is = not [a key file\n"), "", "", "/home/u");
  EXPECT_TRUE(unparsable.denyReminders && unparsable.denyCalendar && unparsable.denySpeech);
  EXPECT_EQ(unparsable.problems.size(), 1u);
}

// Names the tool does not know are named; one that looks like a privacy
// switch denies what it seems to govern, whatever its value.
TEST_F(SettingsTest, UnknownNamesAndMisspeltSwitches) {
  // Matching ignores case and punctuation: "Deny-Reminders" folds to "denyreminders", which holds
  // "deny" and "remind", so reminders alone are denied, even with =false. "something" names no
  // access but sits in [privacy], so all three are denied. "theme" in [ui] matches nothing and
  // denies nothing.
  struct Case {
    const char* text;
    bool reminders, calendar, speech;
    std::vector<const char*> named;  // each must appear in one problem
  } cases[] = {
      {"[privacy]\nDeny-Reminders=true\n", true, false, false, {"Deny-Reminders"}},
      {"[privacy]\nDeny-Reminders=false\n", true, false, false, {"Deny-Reminders"}},
      {"[privacy]\ndeny_calendar=false\n", false, true, false, {"deny_calendar"}},
      {"[privacy]\ndenyspeech=0\n", false, false, true, {"denyspeech"}},
      {"[Privacy]\ndeny-reminders=true\n", true, false, false, {"[Privacy]"}},
      {"[Privacy]\ndeny-calendar=false\ndeny-speech=false\n", false, true, true, {"[Privacy]", "deny-speech"}},
      {"[privacy]\ndeny-reminder=true\n", true, false, false, {"deny-reminder"}},
      {"[privacy]\nsomething=1\n", true, true, true, {"something"}},
      {"[privacyy]\ndeny-events=no\n", false, true, false, {"[privacyy]"}},
      {"[store]\ndeny-reminders=true\n", true, false, false, {"deny-reminders"}},
      // Not privacy switches: named, nothing denied.
      {"[store]\nRoot=/x\n", false, false, false, {"Root"}},
      {"[Store]\nroot=/x\n", false, false, false, {"[Store]"}},
      {"[ui]\ntheme=dark\n[privacy]\ndeny-reminders=false\n", false, false, false, {"[ui]"}},
  };
  for (const Case& c : cases) {
    Settings s = loadSettingsFrom(write(c.text), "", "", "/home/u");
    EXPECT_EQ(s.denyReminders, c.reminders) << c.text;
    EXPECT_EQ(s.denyCalendar, c.calendar) << c.text;
    EXPECT_EQ(s.denySpeech, c.speech) << c.text;
    // Names outside the privacy switches are matched exactly, so neither Root in [store] nor root
    // in [Store] may move the store.
    EXPECT_EQ(s.storeRoot, "/home/u/.local/share/kivo/store") << c.text << ": only [store] root names the store";
    for (const char* name : c.named) {
      bool found = false;
      // A name may turn up in whichever problem line comes first; neither order nor count is
      // fixed, as an unknown group and its key can each add a line.
      for (const std::string& problem : s.problems) found = found || problem.find(name) != std::string::npos;
      EXPECT_TRUE(found) << c.text << ": " << name << " is not named";
    }
  }
}

// A settings file that is no regular file of sane size is not read: the
// run neither hangs nor reads without bound, and denies everything.
TEST_F(SettingsTest, OnlyASmallRegularFileIsRead) {
  const std::filesystem::path file = dir_ / "settings.ini";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a directory", [&] { std::filesystem::create_directory(file); }},
      {"a huge sparse file", [&] { std::ofstream(file) << ""; std::filesystem::resize_file(file, 3ull << 30); }},
      {"a byte over the limit", [&] { std::ofstream(file) << "[privacy]\n#" << std::string(kMaxSettingsBytes, 'x'); }},
      {"a link to a FIFO", [&] {
         ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(dir_ / "fifo", file);
       }},
  };
  for (const Case& c : cases) {
    // Each case needs the name free: mkfifo and create_symlink fail on an existing entry, and a
    // stream would open the FIFO or directory left by the case before.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.make();
    // Loading runs on its own thread because a blocking open of a FIFO without a writer would
    // otherwise stop the test here, with no chance to report which case hung.
    auto loading = std::async(std::launch::async, [&] { return loadSettingsFrom(file, "", "", "/home/u"); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": reading the settings hangs";
      // Give a blocked reader an end of input so the test can go on.
      int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // Waits without a limit, so a reader that hung must have been released by the writer above.
    Settings s = loading.get();
    EXPECT_TRUE(s.denyReminders && s.denyCalendar && s.denySpeech) << c.what;
    // A refused file is never parsed, so the refusal is the only problem there can be.
    ASSERT_EQ(s.problems.size(), 1u) << c.what;
    EXPECT_NE(s.problems[0].find("settings.ini"), std::string::npos) << c.what;
  }
  // The last case left settings.ini as a link to a FIFO; opening that for writing would block with
  // no reader, so the directory is emptied again.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // The 12 bytes taken off are "[privacy]\n" (10), "#" and the closing line feed, which brings the
  // file to exactly 65536 bytes.
  std::ofstream(file) << "[privacy]\n#" << std::string(kMaxSettingsBytes - 12, 'x') << "\n";
  EXPECT_EQ(std::filesystem::file_size(file), kMaxSettingsBytes);
  // The limit is inclusive: a file of exactly this size is read and parsed, and its long comment
  // line sets no switch, so nothing is denied.
  Settings atLimit = loadSettingsFrom(file, "", "", "/home/u");
  EXPECT_TRUE(atLimit.problems.empty());
  EXPECT_FALSE(atLimit.denyReminders);
}

}  // namespace
}  // namespace kivo
