#include "common/settings.h"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kivo {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kivo-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& text) {
    std::filesystem::path file = dir_ / "settings.ini";
    std::ofstream(file) << text;
    return file;
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  Settings s = loadSettingsFrom(dir_ / "missing.ini", "", "", "/home/u");
  EXPECT_EQ(s.storeRoot, "/home/u/.local/share/kivo/store");
  EXPECT_FALSE(s.denyReminders || s.denyCalendar || s.denySpeech);
  EXPECT_TRUE(s.problems.empty());
  EXPECT_EQ(loadSettingsFrom(dir_ / "missing.ini", "", "/data", "/home/u").storeRoot, "/data/kivo/store");
}

TEST_F(SettingsTest, StoreRootFromFileLosesToEnvironment) {
  auto file = write("[store]\nroot=/from/file\n");
  EXPECT_EQ(loadSettingsFrom(file, "", "", "/home/u").storeRoot, "/from/file");
  EXPECT_EQ(loadSettingsFrom(file, "/from/env", "", "/home/u").storeRoot, "/from/env");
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
  Settings badValue = loadSettingsFrom(write("[privacy]\ndeny-calendar=perhaps\n"), "", "", "/home/u");
  EXPECT_TRUE(badValue.denyCalendar);
  EXPECT_FALSE(badValue.denyReminders);
  ASSERT_EQ(badValue.problems.size(), 1u);
  EXPECT_NE(badValue.problems[0].find("settings.ini"), std::string::npos);

  Settings unparsable = loadSettingsFrom(write("this is = not [a key file\n"), "", "", "/home/u");
  EXPECT_TRUE(unparsable.denyReminders && unparsable.denyCalendar && unparsable.denySpeech);
  EXPECT_EQ(unparsable.problems.size(), 1u);
}

}  // namespace
}  // namespace kivo
