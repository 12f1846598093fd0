#include "dictate/vocabulary_dictionary.h"

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unordered_set>

#include <glib.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include "common/checksum.h"

namespace kivo {
namespace {

// What tells one version of a file from another: its path, size and
// modification time; nothing when it cannot be looked at.
std::optional<std::string> fileIdentity(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return file.string() + '\0' + std::to_string(info.st_size) + '\0' + std::to_string(info.st_mtim.tv_sec) + '.' +
         std::to_string(info.st_mtim.tv_nsec) + '\0';
}

// The word a dictionary line is for: its first field without an alternative
// pronunciation's "(2)".
std::string headword(const std::string& line) {
  std::string word = line.substr(0, line.find_first_of(" \t"));
  size_t open = word.rfind('(');
  if (open != std::string::npos && open > 0 && word.back() == ')') word.erase(open);
  return word;
}

}  // namespace

std::optional<std::filesystem::path> vocabularyDictionary(const SpeechModel& model,
                                                          const std::filesystem::path& cacheDir) {
  std::optional<std::string> dictionaryIdentity = fileIdentity(model.dictionary);
  std::optional<std::string> languageModelIdentity = fileIdentity(model.languageModel);
  if (!dictionaryIdentity || !languageModelIdentity) return std::nullopt;
  // The checksum of the two identities in a row: the same key as the
  // dictionaries already cached were built under.
  std::string key = hex64(fnv1a64(*dictionaryIdentity + *languageModelIdentity));
  std::filesystem::path cached = cacheDir / "kivo" / ("dictate-" + key + ".dict");
  std::error_code error;
  if (std::filesystem::is_regular_file(cached, error) && std::filesystem::file_size(cached, error) > 0) return cached;

  // The language model's words.
  logmath_t* logmath = logmath_init(1.0001, 0, 0);
  if (logmath == nullptr) return std::nullopt;
  ngram_model_t* languageModel = ngram_model_read(nullptr, model.languageModel.c_str(), NGRAM_AUTO, logmath);
  std::unordered_set<std::string> vocabulary;
  if (languageModel != nullptr) {
    uint32 words = ngram_model_get_counts(languageModel)[0];
    vocabulary.reserve(words);
    for (uint32 id = 0; id < words; ++id) {
      if (const char* word = ngram_word(languageModel, static_cast<int32>(id))) vocabulary.insert(word);
    }
    ngram_model_free(languageModel);
  }
  logmath_free(logmath);
  if (vocabulary.empty()) return std::nullopt;

  std::ifstream in(model.dictionary);
  std::string kept;
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || vocabulary.count(headword(line)) == 0) continue;
    kept += line;
    kept += '\n';
    ++lines;
  }
  if (in.bad() || lines == 0) return std::nullopt;
  std::filesystem::create_directories(cached.parent_path(), error);
  if (error) return std::nullopt;
  // Written beside it and renamed into place: a reader never sees half.
  if (!g_file_set_contents(cached.c_str(), kept.data(), static_cast<gssize>(kept.size()), nullptr))
    return std::nullopt;
  return cached;
}

}  // namespace kivo
