/*
 * Checks which settings texts allow speech recognition, that the answer comes from another thread,
 * and that problems are printed only for malformed texts. Each case goes through ask(), which puts
 * the text in a temporary file, requests authorization and blocks until the answering thread
 * fulfils a promise. Standard error is captured around that call.
 */
#include "dictate/settings_authorizer.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct Answer {
  AuthorizationStatus status;
  std::thread::id thread;
};

Answer ask(const std::string& settingsText) {
  std::filesystem::path file = testing::TempDir() + "/kivo-authorizer-settings.ini";
  // An empty text stands for no file at all, so the file of the previous case must not be left
  // behind.
  std::filesystem::remove(file);
  if (!settingsText.empty()) std::ofstream(file) << settingsText;
  SettingsAuthorizer authorizer("kivo-dictate", [file] { return loadSettingsFrom(file, "", "/data", "/home"); });
  // Shared, since the answering thread may still be inside set_value when
  // the answer is read.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  authorizer.requestAuthorization(
      [promise](AuthorizationStatus status) { promise->set_value({status, std::this_thread::get_id()}); });
  // Waits for the answering thread; problems are reported before the answer, so the caller can
  // collect standard error as soon as this returns.
  return answer.get();
}

TEST(SettingsAuthorizerTest, AllowsUnlessTheSettingsDenySpeech) {
  struct Case {
    std::string settings;
    AuthorizationStatus expected;
  };
  const Case cases[] = {
      {"", AuthorizationStatus::authorized},  // no settings file
      {"[privacy]\ndeny-speech=false\n", AuthorizationStatus::authorized},
      {"[privacy]\ndeny-reminders=true\n", AuthorizationStatus::authorized},
      {"[privacy]\ndeny-speech=true\n", AuthorizationStatus::denied},
      {"[privacy]\ndeny-speech=perhaps\n", AuthorizationStatus::denied},
      {"[privacy\n", AuthorizationStatus::denied},  // unreadable file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    testing::internal::CaptureStderr();
    Answer answer = ask(c.settings);
    std::string problems = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.expected);
    EXPECT_TRUE(answer.thread != std::this_thread::get_id()) << "answered on the asking thread";
    bool malformed = c.settings.find("perhaps") != std::string::npos || c.settings == "[privacy\n";
    EXPECT_EQ(problems.empty(), !malformed) << problems;
  }
}

}  // namespace
}  // namespace kivo
