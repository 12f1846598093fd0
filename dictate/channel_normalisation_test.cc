/*
 * Exercises saving and loading of the channel means against real files in a temporary directory.
 * The fixture gives each test a path whose parent does not exist yet; tests fill it through
 * saveChannelNormalisation() or, for contents that function would not produce, through write().
 * The load results are then sorted into success, not found, and other failures that must carry a
 * message. The last test stands apart from the fixture, since it checks only how the default path
 * is built from the environment.
 */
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

// Serves only as a string to store and compare; nothing here opens a model at this path.
const std::string kModel = "/usr/share/pocketsphinx/model/en-us/en-us";
// Plausible by the loader's rules: 13 values (8 to 40 are allowed), the first between 10 and 80,
// the others no further than 40 from zero.
const std::vector<float> kAdapted = {40.85f, -4.47f, -1.30f, 6.75f, 0.45f, -1.90f, -3.66f,
                                    0.58f,  -7.22f, 0.02f,  -8.42f, 0.27f, -0.46f};

class ChannelNormalisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "kivo" / "dictate.ini";
  }

  // Puts any text in place of the file, bypassing the save function. It makes the directory itself
  // because SetUp() only composes the path, and opening the stream truncates what an earlier case
  // left.
  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  // Must stay declared before dir_, whose initialiser calls temp_.path(); members are initialised
  // in declaration order.
  testing::TempDir temp_{"kivo-channel"};
  const std::filesystem::path dir_ = temp_.path();
  std::filesystem::path file_;
};

TEST_F(ChannelNormalisationTest, SavedThenLoadedForTheSameModelOnly) {
  EXPECT_TRUE(saveChannelNormalisation(file_, {kModel, kAdapted}).isOk());  // makes kivo/
  Result<ChannelNormalisation> loaded = loadChannelNormalisation(file_, kModel);
  ASSERT_TRUE(loaded.isOk()) << loaded.status().message();
  EXPECT_EQ(loaded.value().model, kModel);
  ASSERT_EQ(loaded.value().means.size(), kAdapted.size());
  // The floats pass through doubles and decimal text on the way, so they are compared with a small
  // tolerance.
  for (size_t i = 0; i < kAdapted.size(); ++i) EXPECT_THAT(loaded.value().means[i], FloatEq(kAdapted[i]));

  // Kept for another model: as if missing, which is no complaint.
  EXPECT_TRUE(loadChannelNormalisation(file_, "/elsewhere/model").status().isNotFound());

  // Saving again replaces the file and leaves nothing else beside it.
  std::vector<float> later = kAdapted;
  later[0] = 38.5f;
  EXPECT_TRUE(saveChannelNormalisation(file_, {kModel, later}).isOk());
  loaded = loadChannelNormalisation(file_, kModel);
  ASSERT_TRUE(loaded.isOk());
  EXPECT_THAT(loaded.value().means[0], FloatEq(38.5f));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre("dictate.ini"));
}

TEST_F(ChannelNormalisationTest, MissingMalformedOrImplausibleMeansTheModelDefault) {
  EXPECT_TRUE(loadChannelNormalisation(file_, kModel).status().isNotFound()) << "a missing file is no problem";

  const std::string group = "[channel-normalisation]\nmodel=" + kModel + "\n";
  const std::string good = "40.8;-4.5;-1.3;6.7;0.4;-1.9;-3.7;0.6;-7.2;0.0;-8.4;0.3;-0.5";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one step of the load. The count limits catch 3 values and 4 x 13 = 52; the
  // energy limits of 10 and 80 catch 2.0 and 95.0; -72 is beyond 40 either way. NaN compares false
  // with every limit, so the range checks alone would let it through.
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
    Status problem = loadChannelNormalisation(file_, kModel).status();
    EXPECT_FALSE(problem.isOk());
    EXPECT_FALSE(problem.isNotFound()) << "a bad file must be named";
    EXPECT_THAT(problem.message(), Not(IsEmpty()));
  }
  // The unaltered list must load, which shows that the cases above failed for their defects and
  // not for the shared group or values.
  write(group + "cepstral-mean=" + good + "\n");
  EXPECT_TRUE(loadChannelNormalisation(file_, kModel).isOk());

  // A directory where the file should be is a problem too, not a crash.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  Status problem = loadChannelNormalisation(file_, kModel).status();
  EXPECT_FALSE(problem.isOk() || problem.isNotFound());
  EXPECT_THAT(problem.message(), Not(IsEmpty()));
}

TEST_F(ChannelNormalisationTest, SaveFailureIsDescribedAndKeepsTheOldFile) {
  // A file where the directory should be, a directory where the file should be.
  std::filesystem::path blocked = dir_ / "blocked";
  std::ofstream(blocked) << "x";
  // Here the save stops at creating the directory, before any contents are written.
  EXPECT_FALSE(saveChannelNormalisation(blocked / "kivo" / "dictate.ini", {kModel, kAdapted}).isOk());
  // The inner directory gives the check below something to find, proving that the failed save left
  // the obstacle whole.
  std::filesystem::create_directories(dir_ / "taken" / "dictate.ini" / "inside");
  EXPECT_FALSE(saveChannelNormalisation(dir_ / "taken" / "dictate.ini", {kModel, kAdapted}).isOk());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "taken" / "dictate.ini" / "inside"));

  EXPECT_TRUE(saveChannelNormalisation(file_, {kModel, kAdapted}).isOk());
  // Must come before the chmod, which would not hold root back; the checks above have already run
  // by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ::chmod(file_.parent_path().c_str(), 0555);
  std::vector<float> later = kAdapted;
  // Still a plausible energy, so if this save had replaced the file, the load below would succeed
  // and show 30 instead of 40.85.
  later[0] = 30.0f;
  Status failure = saveChannelNormalisation(file_, {kModel, later});
  ::chmod(file_.parent_path().c_str(), 0755);
  // Asserted only after the mode is restored: a failed ASSERT returns at once, and the directory
  // must be writable again for its contents to be removed.
  ASSERT_FALSE(failure.isOk());
  EXPECT_THAT(failure.message(), HasSubstr("dictate.ini"));
  Result<ChannelNormalisation> loaded = loadChannelNormalisation(file_, kModel);
  ASSERT_TRUE(loaded.isOk());
  EXPECT_THAT(loaded.value().means[0], FloatEq(kAdapted[0]));
}

TEST(ChannelNormalisationPathTest, UnderTheStateDirectory) {
  // g_get_user_state_dir() reads XDG_STATE_HOME once; the test process has
  // not asked before.
  ::setenv("XDG_STATE_HOME", "/tmp/kivo-state-test", 1);
  EXPECT_EQ(channelNormalisationPath(), std::filesystem::path("/tmp/kivo-state-test/kivo/dictate.ini"));
}

}  // namespace
}  // namespace kivo
