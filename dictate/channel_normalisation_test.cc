#include "dictate/channel_normalisation.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string MODEL = "/usr/share/pocketsphinx/model/en-us/en-us";
const std::vector<float> ADAPTED = {40.85f, -4.47f, -1.30f, 6.75f, 0.45f, -1.90f, -3.66f,
                                    0.58f,  -7.22f, 0.02f,  -8.42f, 0.27f, -0.46f};

class ChannelNormalisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "kivo" / "dictate.ini";
  }

  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  testing::TempDir temp_{"kivo-channel"};
  const std::filesystem::path dir_ = temp_.path();
  std::filesystem::path file_;
};

TEST_F(ChannelNormalisationTest, SavedThenLoadedForTheSameModelOnly) {
  EXPECT_EQ(saveChannelNormalisation(file_, {MODEL, ADAPTED}), std::nullopt);  // makes kivo/
  std::string problem = "stale";
  std::optional<ChannelNormalisation> loaded = loadChannelNormalisation(file_, MODEL, problem);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(problem, IsEmpty());
  EXPECT_EQ(loaded->model, MODEL);
  ASSERT_EQ(loaded->means.size(), ADAPTED.size());
  for (size_t i = 0; i < ADAPTED.size(); ++i) EXPECT_THAT(loaded->means[i], FloatEq(ADAPTED[i]));

  // Kept for another model: as if missing, and no complaint.
  EXPECT_FALSE(loadChannelNormalisation(file_, "/elsewhere/model", problem));
  EXPECT_THAT(problem, IsEmpty());

  // Saving again replaces the file and leaves nothing else beside it.
  std::vector<float> later = ADAPTED;
  later[0] = 38.5f;
  EXPECT_EQ(saveChannelNormalisation(file_, {MODEL, later}), std::nullopt);
  loaded = loadChannelNormalisation(file_, MODEL, problem);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->means[0], FloatEq(38.5f));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("dictate.ini"));
}

TEST_F(ChannelNormalisationTest, MissingMalformedOrImplausibleMeansTheModelDefault) {
  std::string problem;
  EXPECT_FALSE(loadChannelNormalisation(file_, MODEL, problem));
  EXPECT_THAT(problem, IsEmpty()) << "a missing file is no problem";

  const std::string group = "[channel-normalisation]\nmodel=" + MODEL + "\n";
  const std::string good = "40.8;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"not a key file", "\x01\x02garbage\xff"},
      {"no model", "[channel-normalisation]\ncepstral-mean=" + good + "\n"},
      {"no means", group},
      {"not numbers", group + "cepstral-mean=forty;two\n"},
      {"too few", group + "cepstral-mean=40.8;-4.5;-1.3\n"},
      {"too many", group + "cepstral-mean=" + good + ";" + good + ";" + good + ";" + good + "\n"},
      {"not finite", group + "cepstral-mean=nan;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5\n"},
      {"infinite", group + "cepstral-mean=40.8;inf;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5\n"},
      {"silence only", group + "cepstral-mean=2.0;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5\n"},
      {"energy too high", group + "cepstral-mean=95.0;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5\n"},
      {"wild coefficient", group + "cepstral-mean=40.8;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-72;0.0;-8.4;0.3;-0.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    problem.clear();
    EXPECT_FALSE(loadChannelNormalisation(file_, MODEL, problem));
    EXPECT_THAT(problem, Not(IsEmpty())) << "a bad file must be named";
  }
  write(group + "cepstral-mean=" + good + "\n");
  EXPECT_TRUE(loadChannelNormalisation(file_, MODEL, problem)) << problem;

  // A directory where the file should be is a problem too, not a crash.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  EXPECT_FALSE(loadChannelNormalisation(file_, MODEL, problem));
  EXPECT_THAT(problem, Not(IsEmpty()));
}

TEST_F(ChannelNormalisationTest, SaveFailureIsDescribedAndKeepsTheOldFile) {
  // A file where the directory should be, a directory where the file should be.
  std::filesystem::path blocked = dir_ / "blocked";
  std::ofstream(blocked) << "x";
  EXPECT_TRUE(saveChannelNormalisation(blocked / "kivo" / "dictate.ini", {MODEL, ADAPTED}));
  std::filesystem::create_directories(dir_ / "taken" / "dictate.ini" / "inside");
  EXPECT_TRUE(saveChannelNormalisation(dir_ / "taken" / "dictate.ini", {MODEL, ADAPTED}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "taken" / "dictate.ini" / "inside"));

  EXPECT_EQ(saveChannelNormalisation(file_, {MODEL, ADAPTED}), std::nullopt);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ::chmod(file_.parent_path().c_str(), 0555);
  std::vector<float> later = ADAPTED;
  later[0] = 30.0f;
  std::optional<std::string> failure = saveChannelNormalisation(file_, {MODEL, later});
  ::chmod(file_.parent_path().c_str(), 0755);
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr("dictate.ini"));
  std::string problem;
  std::optional<ChannelNormalisation> loaded = loadChannelNormalisation(file_, MODEL, problem);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->means[0], FloatEq(ADAPTED[0]));
}

TEST(ChannelNormalisationPathTest, UnderTheStateDirectory) {
  // g_get_user_state_dir() reads XDG_STATE_HOME once; the test process has
  // not asked before.
  ::setenv("XDG_STATE_HOME", "/tmp/kivo-state-test", 1);
  EXPECT_EQ(channelNormalisationPath(), std::filesystem::path("/tmp/kivo-state-test/kivo/dictate.ini"));
}

}  // namespace
}  // namespace kivo
