// The journal of a committed batch, replayed after a crash.
#pragma once

#include <cstdint>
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
// (file names may hold any byte but "/" and NUL), and an "end" line with
// the FNV-1a 64-bit hash of every byte before it:
//
//   kivo-journal 2
//   replace 37:work/home/.kivo-1f0e....tmp 14:work/home/a.ics
//   remove 14:work/home/b.ics
//   end 5f0c6e2a9b1d4e77
//
// The writer puts the journal in place only whole (written to a temporary
// file, fsynced, then renamed), so a journal that lacks its end line or
// whose hash does not match was never committed this way: it is damaged.
// Version 1 journals (a bare "end" line, no hash) are still read.
inline constexpr std::string_view kJournalFile = ".kivo-journal";

// The most a journal may hold (about 400,000 steps); the writer refuses a
// larger batch, so a larger file is never a journal it wrote.
inline constexpr std::int64_t kJournalSizeLimit = 64 << 20;

std::string encodeJournal(const std::vector<JournalStep>& steps);

// Nothing for a damaged or incomplete journal, or one whose paths leave the
// tree: every path is <plain>/<plain>/<name>, renames stay in one
// directory, sources are the store's temporary files and targets are items.
std::optional<std::vector<JournalStep>> decodeJournal(std::string_view text);

}  // namespace kivo
