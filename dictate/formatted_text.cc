#include "dictate/formatted_text.h"

#include <algorithm>
#include <array>
#include <span>

namespace kivo {
namespace {

bool isSpace(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f' || byte == '\v';
}
bool isLower(char byte) { return byte >= 'a' && byte <= 'z'; }
char upper(char byte) { return isLower(byte) ? static_cast<char>(byte - 'a' + 'A') : byte; }

std::string lowered(std::string_view word) {
  std::string text(word);
  for (char& byte : text)
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  return text;
}

// The first two words, in lower case; empty where there are fewer.
std::array<std::string, 2> firstTwoWords(std::string_view text) {
  std::array<std::string, 2> words;
  size_t position = 0;
  for (std::string& word : words) {
    while (position < text.size() && isSpace(text[position])) ++position;
    size_t end = position;
    while (end < text.size() && !isSpace(text[end])) ++end;
    word = lowered(text.substr(position, end - position));
    position = end;
  }
  return words;
}

bool oneOf(const std::string& word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::string_view kInterrogatives[] = {"what", "where", "when", "why", "who", "whom", "whose", "which", "how"};
// Auxiliaries that are seldom a sentence's main verb.
constexpr std::string_view kAuxiliaries[] = {
    "am",       "is",    "are",      "was",    "were",      "can",      "could",   "will",    "would", "shall",
    "should",   "may",   "might",    "must",   "isn't",     "aren't",   "wasn't",  "weren't", "can't", "cannot",
    "couldn't", "won't", "wouldn't", "shan't", "shouldn't", "mightn't", "mustn't", "ain't"};
// Auxiliaries that are also main verbs of commands ("do the dishes", "have
// a look"): a question only before a pronoun. "had" is left out: before a
// pronoun it opens a condition more often than a question ("had he known").
constexpr std::string_view kDoAndHave[] = {"do",   "does", "did",     "don't",  "doesn't", "didn't",
                                           "have", "has",  "haven't", "hasn't", "hadn't"};
constexpr std::string_view kPronouns[] = {"i",         "you",        "he",       "she",       "it",
                                          "we",        "they",       "there",    "anyone",    "anybody",
                                          "anything",  "someone",    "somebody", "something", "everyone",
                                          "everybody", "everything", "nobody",   "nothing"};
// Words that open a noun phrase, the subject after "is", "can" and the like.
constexpr std::string_view kDeterminers[] = {"the", "a",   "an",  "this", "that",  "these", "those", "my",  "your",
                                             "his", "her", "its", "our",  "their", "some",  "any",   "all", "every"};

bool isPronoun(const std::string& word) { return oneOf(word, kPronouns); }

// "what's", "who'll", "how'd": an interrogative with a verb attached.
bool isContractedInterrogative(const std::string& word) {
  size_t apostrophe = word.find('\'');
  return apostrophe != std::string::npos && oneOf(word.substr(0, apostrophe), kInterrogatives);
}

// "i", "i'm", "i'll", "i've", "i'd": the word "I", alone or contracted.
bool isFirstPersonI(std::string_view word) {
  return word.size() >= 1 && word[0] == 'i' && (word.size() == 1 || word[1] == '\'');
}

}  // namespace

bool opensAsQuestion(std::string_view words) {
  auto [first, second] = firstTwoWords(words);
  if (isContractedInterrogative(first)) return true;
  // "when I get home", "where the road ends", "what a day": a clause or an
  // exclamation, not a question.
  if (oneOf(first, kInterrogatives)) return !isPronoun(second) && !oneOf(second, kDeterminers);
  if (oneOf(first, kAuxiliaries)) return isPronoun(second) || oneOf(second, kDeterminers);
  if (oneOf(first, kDoAndHave)) return isPronoun(second);
  return false;
}

std::string formattedText(std::string_view words, bool finished) {
  std::string text(words);
  bool firstWord = true;
  for (size_t position = 0; position < text.size();) {
    if (isSpace(text[position])) {
      ++position;
      continue;
    }
    size_t end = position;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::string_view word(text.data() + position, end - position);
    if (isFirstPersonI(word)) {
      text[position] = 'I';
    } else if (firstWord) {
      // "'cause" becomes "'Cause"; a word that opens with a digit is left alone.
      size_t letter = (word[0] == '\'' && word.size() > 1) ? position + 1 : position;
      text[letter] = upper(text[letter]);
    }
    firstWord = false;
    position = end;
  }
  if (!finished) return text;
  size_t last = text.find_last_not_of(" \t\n\r\f\v");
  if (last == std::string::npos) return text;
  char end = text[last];
  if (end == '?' || end == '!') return text;
  if (opensAsQuestion(text)) {
    text.insert(last + 1, "?");
  } else if (end != '.') {
    text.insert(last + 1, ".");
  }
  return text;
}

std::shared_ptr<RecognitionTask> FormattingRecognizer::recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                                       ResultHandler handler) {
  if (!request->addsPunctuation) return inner_->recognitionTask(std::move(request), std::move(handler));
  return inner_->recognitionTask(std::move(request),
                                 [handler = std::move(handler)](const std::optional<RecognitionResult>& result,
                                                                const Status& error) {
                                   if (!result) {
                                     handler(result, error);
                                     return;
                                   }
                                   RecognitionResult formatted = *result;
                                   formatted.text = formattedText(result->text, result->isFinal);
                                   handler(formatted, error);
                                 });
}

}  // namespace kivo
