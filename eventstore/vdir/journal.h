#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// One step of a committed batch, with paths relative to the store root
// ("<account>/<collection>/<file>").
struct JournalStep {
  enum class Kind {
    Replace,  // rename the temporary file `from` over the item `to`
    Create,   // rename `from` to `to`, which must not exist
    Remove,   // remove the item `to`
  };
  Kind kind = Kind::Replace;
  std::string from;
  std::string to;

  bool operator==(const JournalStep&) const = default;
};

// The journal names every step of a batch; once it is in place the batch
// counts as committed, and whoever opens the store next finishes it.
// Text form: a header line, one line per step with length-prefixed paths
// (file names may hold any byte but "/" and NUL), and an "end" line:
//
//   kivo-journal 1
//   replace 37:work/home/.kivo-1f0e....tmp 14:work/home/a.ics
//   remove 14:work/home/b.ics
//   end
inline constexpr std::string_view kJournalFile = ".kivo-journal";

std::string encodeJournal(const std::vector<JournalStep>& steps);

// Nothing for a damaged journal, or one whose paths leave the tree: every
// path is <plain>/<plain>/<name>, renames stay in one directory, sources are
// the store's temporary files and targets are items.
std::optional<std::vector<JournalStep>> decodeJournal(std::string_view text);

}  // namespace kivo
