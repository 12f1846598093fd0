// What a cache file held when a run loaded it, and which of it the run found still valid.
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The entries of a loaded cache file (the span cache, an item index), as
// views into its bytes in name order (`View` has a `name`), each with a
// flag set once the run found its file still at the remembered version.
// Flagged entries are kept by the next save without being copied before.
// The bytes are kept alive with the views (`keeper`: a MappedFile's owner).
template <typename View>
class RememberedEntries {
 public:
  RememberedEntries() = default;
  RememberedEntries(std::vector<View> entries, std::shared_ptr<const void> keeper)
      : keeper_(std::move(keeper)), entries_(std::move(entries)), validated_(entries_.size(), 0) {}

  const std::vector<View>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The entry of this name, if any.
  const View* find(std::string_view name) const {
    auto found = std::lower_bound(entries_.begin(), entries_.end(), name,
                                  [](const View& entry, std::string_view key) { return entry.name < key; });
    return found != entries_.end() && found->name == name ? &*found : nullptr;
  }
  // The same, for names asked in increasing order, as a query asks them:
  // the entry after the last one found is tried first. One thread only.
  const View* findInOrder(std::string_view name) {
    if (next_ < entries_.size() && entries_[next_].name == name) return &entries_[next_++];
    const View* found = find(name);
    if (found) next_ = indexOf(found) + 1;
    return found;
  }

  // Flags an entry found at its version. Each flag is a byte of its own, so
  // threads flagging different entries never write the same object.
  void markValid(const View* entry) { validated_[indexOf(entry)] = 1; }
  bool isValid(size_t index) const { return validated_[index] != 0; }
  bool isValid(const View* entry) const { return isValid(indexOf(entry)); }

  // Whether a save would write the entries back as loaded: nothing was read
  // anew, every entry was found valid, and none was forgotten.
  bool unchanged(bool anyFresh, const std::set<std::string, std::less<>>& forgotten) const {
    return !anyFresh && std::find(validated_.begin(), validated_.end(), 0) == validated_.end() &&
           std::none_of(forgotten.begin(), forgotten.end(), [&](const std::string& name) { return find(name); });
  }

 private:
  size_t indexOf(const View* entry) const { return static_cast<size_t>(entry - entries_.data()); }

  std::shared_ptr<const void> keeper_;
  std::vector<View> entries_;
  std::vector<char> validated_;
  size_t next_ = 0;
};

}  // namespace kivo
