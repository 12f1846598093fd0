/*
 * Checks the journal's text form from both sides: valid batches survive a round trip, and altered
 * text or forbidden paths decode to nothing. Most cases start from encodeJournal(), so their seal
 * is valid until a test damages it. The first version has no encoder here, so its journals are
 * spelled out by hand.
 */
#include "eventstore/vdir/journal.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Kind = JournalStep::Kind;

// One step of each kind; the test of first-version journals picks steps 0 and 2 by position.
const std::vector<JournalStep> kSteps = {
    {Kind::Replace, "work/home/.kivo-1.tmp", "work/home/a.ics"},
    {Kind::Create, "work/home/.kivo-2.tmp", "work/home/new item.ics"},
    {Kind::Remove, "", "work/home/b.ics"},
};

TEST(JournalTest, WhatIsEncodedDecodesToTheSameSteps) {
  for (const std::vector<JournalStep>& steps : {kSteps, std::vector<JournalStep>{}}) {
    std::optional<std::vector<JournalStep>> decoded = decodeJournal(encodeJournal(steps));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, steps);
  }
}

// A journal cut anywhere, or with any byte changed, is not a commit: it
// must never be taken for one with fewer or other steps.
TEST(JournalTest, EveryCutAndEveryChangedByteIsDamage) {
  const std::string text = encodeJournal(kSteps);
  for (size_t length = 0; length < text.size(); ++length) {
    EXPECT_FALSE(decodeJournal(text.substr(0, length))) << "cut to " << length << " bytes";
  }
  for (size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    // Flipping the lowest bit always gives a different byte. In the header it turns version "2"
    // into "3", which matches neither known header.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(decodeJournal(changed)) << "byte " << at << " changed";
  }
  // Bytes after the end line are damage too, even a single newline.
  EXPECT_FALSE(decodeJournal(text + "\n"));
}

TEST(JournalTest, JournalsOfTheFirstVersionAreStillRead) {
  std::optional<std::vector<JournalStep>> decoded = decodeJournal(
      "kivo-journal 1\nreplace 21:work/home/.kivo-1.tmp 15:work/home/a.ics\nremove 15:work/home/b.ics\nend\n");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<JournalStep>{kSteps[0], kSteps[2]}));
  for (const char* damaged : {"", "kivo-journal 1\n", "kivo-journal 1\nend", "kivo-journal 1\nremove 15:work/h",
                              "kivo-journal 1\nremove 15:work/home/b.ics\n", "kivo-journal 3\nend\n"}) {
    EXPECT_FALSE(decodeJournal(damaged)) << damaged;
  }
}

// Encoding does not validate, so these journals are properly sealed and the refusal comes from the
// path checks in decoding, not from the hash.
TEST(JournalTest, StepsThatLeaveTheTreeOrTouchNonItemsAreRefused) {
  const std::vector<JournalStep> refused[] = {
      {{Kind::Remove, "", "../home/b.ics"}},
      {{Kind::Remove, "", "work/home/../../b.ics"}},
      {{Kind::Remove, "", "work/home/.kivo-lock"}},
      {{Kind::Remove, "", "work/home/notes.txt"}},
      {{Kind::Replace, "work/home/a.ics", "work/home/b.ics"}},           // source is no temporary
      {{Kind::Replace, "work/other/.kivo-1.tmp", "work/home/a.ics"}},    // another directory
      {{Kind::Create, "work/home/.kivo-1.tmp", "/etc/home/passwd.ics"}},  // absolute
  };
  for (const std::vector<JournalStep>& steps : refused) {
    EXPECT_FALSE(decodeJournal(encodeJournal(steps))) << steps[0].from << " -> " << steps[0].to;
  }
}

}  // namespace
}  // namespace kivo
