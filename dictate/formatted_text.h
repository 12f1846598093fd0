// Written text from the recogniser's bare words: capitals and closing marks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dictate/recognizer.h"

namespace kivo {

// Whether an utterance opens as a question: an interrogative word first
// ("what", "where's", ...) that does not open a clause ("when I get home"),
// or an auxiliary verb first followed by its subject ("can you", "is the",
// "do you"; but "do the dishes", "must call").
bool opensAsQuestion(std::string_view words);

// The recogniser's lower-case words of one utterance as written text: the
// first letter a capital, "i" and its contractions ("i'm", "i'll", ...)
// capitalised, and, when `finished`, a closing mark: "?" when the
// utterance opens as a question, else "." (none after a word that already
// ends in one, such as "a.m."). The words, their spelling and the spaces
// between them are left as they are; an empty or blank text stays so.
std::string formattedText(std::string_view words, bool finished);

// Passes another recogniser's results on as formatted text (formattedText,
// a task's final result being a finished utterance) for the requests that
// ask for punctuation; results of other requests pass unchanged.
class FormattingRecognizer : public Recognizer {
 public:
  explicit FormattingRecognizer(std::unique_ptr<Recognizer> inner) : inner_(std::move(inner)) {}

  bool supportsOnDeviceRecognition() const override { return inner_->supportsOnDeviceRecognition(); }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override;

 private:
  std::unique_ptr<Recognizer> inner_;
};

}  // namespace kivo
