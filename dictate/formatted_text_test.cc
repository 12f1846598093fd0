#include "dictate/formatted_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictate/testing/fake_platform.h"

namespace kivo {
namespace {

using testing::FakeRecognizer;

struct FormattingCase {
  std::string words;  // as the recogniser writes them
  std::string partial;
  std::string finished;
};

void PrintTo(const FormattingCase& c, std::ostream* out) { *out << '"' << c.words << '"'; }

class FormattedTextTest : public ::testing::TestWithParam<FormattingCase> {};

TEST_P(FormattedTextTest, CapitalsAlwaysAndAClosingMarkOnceFinished) {
  const FormattingCase& c = GetParam();
  EXPECT_EQ(formattedText(c.words, false), c.partial);
  EXPECT_EQ(formattedText(c.words, true), c.finished);
}

INSTANTIATE_TEST_SUITE_P(
    Utterances, FormattedTextTest,
    ::testing::Values(
        // Statements and commands.
        FormattingCase{"remember to buy milk and bread", "Remember to buy milk and bread",
                       "Remember to buy milk and bread."},
        FormattingCase{"go forward ten meters", "Go forward ten meters", "Go forward ten meters."},
        FormattingCase{"call my sister", "Call my sister", "Call my sister."},
        // Empty, blank and one-word utterances.
        FormattingCase{"", "", ""}, FormattingCase{"   ", "   ", "   "}, FormattingCase{"hello", "Hello", "Hello."},
        FormattingCase{"why", "Why", "Why?"}, FormattingCase{"is", "Is", "Is."}, FormattingCase{"i", "I", "I."},
        // "I" and its contractions, anywhere; other words keep their case.
        FormattingCase{"i think i'm late and i'll say i've been busy i'd guess",
                       "I think I'm late and I'll say I've been busy I'd guess",
                       "I think I'm late and I'll say I've been busy I'd guess."},
        FormattingCase{"tell him i said it is fine", "Tell him I said it is fine", "Tell him I said it is fine."},
        FormattingCase{"ice in the drink", "Ice in the drink", "Ice in the drink."},
        FormattingCase{"meet NASA in Paris", "Meet NASA in Paris", "Meet NASA in Paris."},
        // Numbers as the recogniser writes them: words, or a code with digits.
        FormattingCase{"nineteen eighty four", "Nineteen eighty four", "Nineteen eighty four."},
        FormattingCase{"3rd floor", "3rd floor", "3rd floor."},
        FormattingCase{"c3 is free", "C3 is free", "C3 is free."},
        // Words that carry their own marks.
        FormattingCase{"'cause it rained", "'Cause it rained", "'Cause it rained."},
        FormattingCase{"the train leaves at nine a.m.", "The train leaves at nine a.m.",
                       "The train leaves at nine a.m."},
        FormattingCase{"is the train at nine a.m.", "Is the train at nine a.m.", "Is the train at nine a.m.?"},
        // Spaces are left as they are; the mark follows the last word.
        FormattingCase{" two  spaces ", " Two  spaces ", " Two  spaces. "},
        // Questions: an interrogative word first...
        FormattingCase{"what time is it", "What time is it", "What time is it?"},
        FormattingCase{"where is the station", "Where is the station", "Where is the station?"},
        FormattingCase{"how many people came", "How many people came", "How many people came?"},
        FormattingCase{"who called", "Who called", "Who called?"},
        FormattingCase{"what's the plan", "What's the plan", "What's the plan?"},
        // ...unless it opens a clause or an exclamation.
        FormattingCase{"when i get home call my sister", "When I get home call my sister",
                       "When I get home call my sister."},
        FormattingCase{"where the road ends turn left", "Where the road ends turn left",
                       "Where the road ends turn left."},
        FormattingCase{"what a day", "What a day", "What a day."},
        // An auxiliary verb first, before its subject.
        FormattingCase{"can you call me", "Can you call me", "Can you call me?"},
        FormattingCase{"is the meeting at nine", "Is the meeting at nine", "Is the meeting at nine?"},
        FormattingCase{"would anyone like tea", "Would anyone like tea", "Would anyone like tea?"},
        FormattingCase{"do you have the keys", "Do you have the keys", "Do you have the keys?"},
        FormattingCase{"did i lock the door", "Did I lock the door", "Did I lock the door?"},
        FormattingCase{"isn't it late", "Isn't it late", "Isn't it late?"},
        FormattingCase{"shall we go", "Shall we go", "Shall we go?"},
        // An auxiliary that is not followed by a subject, or "do" and "have"
        // as the verbs of a command.
        FormattingCase{"must call the bank", "Must call the bank", "Must call the bank."},
        FormattingCase{"can't wait to see you", "Can't wait to see you", "Can't wait to see you."},
        FormattingCase{"do the dishes", "Do the dishes", "Do the dishes."},
        FormattingCase{"have a nice day", "Have a nice day", "Have a nice day."},
        FormattingCase{"had he married she would be rich", "Had he married she would be rich",
                       "Had he married she would be rich."},
        FormattingCase{"don't forget the milk", "Don't forget the milk", "Don't forget the milk."},
        // Question words later in the sentence do not count.
        FormattingCase{"ask her what time it is", "Ask her what time it is", "Ask her what time it is."},
        FormattingCase{"this is it", "This is it", "This is it."},
        // An utterance that already ends in a mark keeps it.
        FormattingCase{"is it done?", "Is it done?", "Is it done?"}, FormattingCase{"stop!", "Stop!", "Stop!"},
        // Bytes other than ASCII letters are left alone.
        FormattingCase{"\xC3\xA9t\xC3\xA9 is over", "\xC3\xA9t\xC3\xA9 is over", "\xC3\xA9t\xC3\xA9 is over."}));

// Results of a request that asks for punctuation come formatted, a task's
// final result as a finished utterance; others, and errors, pass unchanged.
TEST(FormattingRecognizerTest, FormatsTheResultsOfRequestsThatAskForPunctuation) {
  auto inner = std::make_unique<FakeRecognizer>();
  FakeRecognizer& fake = *inner;
  inner->onDevice = false;
  FormattingRecognizer recognizer(std::move(inner));
  EXPECT_FALSE(recognizer.supportsOnDeviceRecognition());

  std::vector<std::string> seen;
  auto record = [&seen](const std::optional<RecognitionResult>& result, const Status& error) {
    if (result)
      seen.push_back(result->text + (result->isFinal ? " (final)" : "") + (result->atPause ? " (pause)" : ""));
    if (!error.isOk()) seen.push_back("error: " + error.message());
  };
  auto punctuated = std::make_shared<RecognitionRequest>();
  punctuated->addsPunctuation = true;
  std::shared_ptr<RecognitionTask> task = recognizer.recognitionTask(punctuated, record);
  ASSERT_EQ(fake.tasks.size(), 1u);
  EXPECT_EQ(fake.lastTask().request, punctuated);
  fake.lastTask().partial("can you");
  fake.lastTask().finalAtPause("can you hear me");
  fake.lastTask().handler(RecognitionResult{"i", true}, Status::ioError("broken"));
  fake.lastTask().fail("gone");

  recognizer.recognitionTask(std::make_shared<RecognitionRequest>(), record);
  fake.lastTask().partial("can you");
  fake.lastTask().final("can you hear me");
  EXPECT_THAT(seen, ::testing::ElementsAre("Can you", "Can you hear me? (final) (pause)", "I. (final)", "error: broken",
                                           "error: gone", "can you", "can you hear me (final)"));
}

}  // namespace
}  // namespace kivo
