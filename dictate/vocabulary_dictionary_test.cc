#include "dictate/vocabulary_dictionary.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace kivo {
namespace {

using ::testing::Contains;
using ::testing::Not;

std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class VocabularyDictionaryTest : public ::testing::Test {
 protected:
  testing::TempDir temp_{"kivo-vocabulary"};
  const std::filesystem::path dir_ = temp_.path();
};

// The cut dictionary keeps, in order and unchanged, the lines of the words
// the language model knows (alternative pronunciations included), drops the
// others, and is built once per model.
TEST_F(VocabularyDictionaryTest, KeepsTheLanguageModelsWordsAndIsBuiltOnce) {
  SpeechModel model = *installedSpeechModel("en-US", defaultModelRoot());
  std::optional<std::filesystem::path> cut = vocabularyDictionary(model, dir_ / "cache");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->parent_path(), dir_ / "cache" / "kivo");
  std::vector<std::string> all = readLines(model.dictionary);
  std::vector<std::string> kept = readLines(*cut);
  EXPECT_LT(kept.size(), all.size() * 3 / 4) << "hardly anything was cut";
  EXPECT_GT(kept.size(), all.size() / 3) << "too much was cut";
  // A subsequence of the original.
  size_t at = 0;
  for (const std::string& line : kept) {
    while (at < all.size() && all[at] != line) ++at;
    ASSERT_LT(at, all.size()) << "not an original line, or out of order: " << line;
  }
  for (const char* line : {"go G OW", "forward F AO R W ER D", "the DH AH", "the(2) DH IY"}) {
    EXPECT_THAT(kept, Contains(line));
  }
  // A word of the dictionary that the language model does not know.
  EXPECT_THAT(all, Contains("aaberg AA B ER G"));
  EXPECT_THAT(kept, Not(Contains("aaberg AA B ER G")));

  // Built once: a second call takes the file as it is.
  std::ofstream(*cut, std::ios::app) << "marker M AA R K ER\n";
  EXPECT_EQ(vocabularyDictionary(model, dir_ / "cache"), cut);
  EXPECT_THAT(readLines(*cut), Contains("marker M AA R K ER"));

  // Another dictionary is another model: a file of its own.
  std::filesystem::path copy = dir_ / "model";
  std::filesystem::create_directories(copy);
  SpeechModel other = model;
  other.dictionary = copy / "small.dict";
  std::ofstream(other.dictionary) << "go G OW\naaberg AA B ER G\nforward F AO R W ER D\n";
  std::optional<std::filesystem::path> otherCut = vocabularyDictionary(other, dir_ / "cache");
  ASSERT_TRUE(otherCut);
  EXPECT_NE(otherCut, cut);
  EXPECT_THAT(readLines(*otherCut), ::testing::ElementsAre("go G OW", "forward F AO R W ER D"));
}

TEST_F(VocabularyDictionaryTest, NothingWhenItCannotBeBuilt) {
  SpeechModel model = *installedSpeechModel("en-US", defaultModelRoot());
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(vocabularyDictionary(model, dir_ / "file"), std::nullopt) << "a cache directory that is a file";

  SpeechModel broken = model;
  broken.languageModel = dir_ / "broken.lm.bin";
  std::ofstream(broken.languageModel) << "not a language model";
  EXPECT_EQ(vocabularyDictionary(broken, dir_ / "cache"), std::nullopt);

  SpeechModel missing = model;
  missing.dictionary = dir_ / "missing.dict";
  EXPECT_EQ(vocabularyDictionary(missing, dir_ / "cache"), std::nullopt);

  // No word in common.
  SpeechModel foreign = model;
  foreign.dictionary = dir_ / "foreign.dict";
  std::ofstream(foreign.dictionary) << "qqqxq K K\n";
  EXPECT_EQ(vocabularyDictionary(foreign, dir_ / "cache"), std::nullopt);
}

}  // namespace
}  // namespace kivo
