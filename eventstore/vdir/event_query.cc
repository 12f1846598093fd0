#include "eventstore/vdir/event_query.h"

#include <algorithm>
#include <memory>
#include <string>

#include "eventstore/event_order.h"
#include "eventstore/event_window.h"
#include "eventstore/recurrence/item_span.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/vdir/collection_reader.h"

namespace kivo {
namespace {

// The most an item file may hold; a larger one is named and left out.
constexpr std::int64_t kEventFileSizeLimit = 32 << 20;

// A file's version and span are remembered only when its last change is
// this far in the past, so that a later change shows in its version.
constexpr std::int64_t kSettledNs = 2'000'000'000;

bool settled(const FileStat& version, std::int64_t nowNs) {
  return version.modifiedNs < nowNs - kSettledNs && version.changedNs < nowNs - kSettledNs;
}

// The cache of one collection as one query uses it: the entries read, then
// which files need no reading, then the entries to save.
class CollectionSpans {
 public:
  CollectionSpans(FileSystem& files, const SpanCacheOptions* options, std::filesystem::path directory)
      : files_(files), options_(options), directory_(std::move(directory)) {
    if (!options_) return;
    nowNs_ = options_->now() * 1'000'000'000;
    remembered_ = loadSpanCache(files_, options_->directory, directory_);
  }

  bool enabled() const { return options_ != nullptr; }

  // Whether the file's remembered span shows that it has nothing in the
  // window; a file remembered at this very version is kept for the next run.
  bool skips(DirectoryHandle& handle, const std::string& name, const EventWindow& window) {
    auto found = remembered_.find(name);
    if (found == remembered_.end()) return false;
    Result<FileStat> now = handle.stat(name);
    if (!now.isOk() || !now.value().isRegular || !now.value().sameVersion(found->second.version)) return false;
    kept_.insert(*found);
    return !found->second.span.mayOverlap(window.start, window.end);
  }

  // A file read without any problem: remembered at the version read.
  void read(const std::string& name, const FileStat& version, const ItemSpan& span) {
    if (settled(version, nowNs_)) {
      kept_[name] = SpanCacheEntry{version, span};
    } else {
      kept_.erase(name);
    }
  }
  // A file gone, or whose reading named a problem, this time.
  void forget(const std::string& name) { kept_.erase(name); }

  // Saves what changed.
  Status save() {
    if (!options_ || sameEntries(kept_, remembered_)) return Status::ok();
    return saveSpanCache(files_, options_->directory, directory_, kept_, options_->newUnique());
  }

 private:
  FileSystem& files_;
  const SpanCacheOptions* options_;
  std::filesystem::path directory_;
  std::int64_t nowNs_ = 0;
  SpanCacheEntries remembered_;
  SpanCacheEntries kept_;
};

// The occurrences of one collection's files, in file name order. With a
// cache, files whose remembered span lies outside the window are not read;
// `cache` is cleared when it cannot be saved.
std::vector<Event> collectionEvents(FileSystem& files, StoreTree& tree, const CollectionInfo& collection,
                                    const LocalTime& local, const EventWindow& window, int threads,
                                    const SpanCacheOptions*& cache, QueryBudget& budget, ProblemReport& report) {
  std::filesystem::path directory = tree.collectionPath(collection.path);
  auto calendar = std::make_shared<const EventCalendar>(EventCalendar{collection.title, collection.color});
  Result<std::vector<std::string>> listed = listItemFiles(files, directory);
  if (!listed.isOk()) {
    report("cannot read the calendar " + directory.string() + ": " + listed.status().message());
    return {};
  }
  std::vector<std::string> names = std::move(listed.value());
  // The cache is keyed by the absolute path; without one, no cache.
  std::error_code noPath;
  std::filesystem::path absolute = std::filesystem::absolute(directory, noPath).lexically_normal();
  CollectionSpans spans(files, noPath ? nullptr : cache, absolute);
  if (spans.enabled()) {
    Result<std::shared_ptr<DirectoryHandle>> opened = files.openDirectory(directory);
    if (opened.isOk()) {
      std::erase_if(names, [&](const std::string& name) { return spans.skips(*opened.value(), name, window); });
    }
  }
  std::vector<std::vector<Occurrence>> found(names.size());
  // Per file: its span, and whether reading it named no problem.
  std::vector<ItemSpan> fileSpans(names.size());
  std::vector<char> clean(names.size(), 0);
  std::vector<FileStat> versions(names.size());
  ExpansionLimits limits;
  limits.budget = &budget;
  Status read = readItemFiles(
      files, directory, names, threads, kEventFileSizeLimit, [&](size_t index, Result<FileContent>& content) {
        std::filesystem::path path = directory / names[index];
        if (!content.isOk()) {
          report("cannot read " + path.string() + ": " + content.status().message());
          return true;
        }
        bool problems = false;
        found[index] = occurrencesInText(
            content.value().data, window.start, window.end, local, limits,
            [&](const std::string& problem) {
              problems = true;
              report(path.string() + ": " + problem);
            },
            spans.enabled() ? &fileSpans[index] : nullptr);
        clean[index] = !problems;
        versions[index] = content.value().stat;
        return true;
      });
  if (!read.isOk()) {
    report("cannot read the calendar " + directory.string() + ": " + read.message());
  } else if (spans.enabled()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (clean[i]) {
        spans.read(names[i], versions[i], fileSpans[i]);
      } else {
        spans.forget(names[i]);
      }
    }
    // The query does without a cache it cannot write, and says so once.
    if (Status saved = spans.save(); !saved.isOk()) {
      report("the calendar cache is not kept: " + saved.message());
      cache = nullptr;
    }
  }
  std::vector<Event> events;
  for (std::vector<Occurrence>& occurrences : found) {
    for (Occurrence& occurrence : occurrences) {
      events.push_back(Event{std::move(occurrence.title), occurrence.start, occurrence.end, occurrence.allDay, calendar});
    }
  }
  return events;
}

}  // namespace

std::vector<Event> queryEvents(FileSystem& files, StoreTree& tree, const LocalTime& local, Instant start,
                               Instant end, int threads, ProblemReport& report, const SpanCacheOptions* cache) {
  EventWindow window = eventWindow(start, end);
  if (window.shortened) {
    report(shortenedWindowMessage(start, end));
  }
  if (files.stat(tree.root()).status().isNotFound()) return {};  // nothing to read, nothing made
  if (!(window.end > window.start)) return {};
  if (cache && cache->directory.empty()) cache = nullptr;
  std::vector<Event> events;
  QueryBudget budget;
  for (const CollectionInfo& collection : tree.collections()) {
    if (!collection.serves.events) continue;
    std::vector<Event> more =
        collectionEvents(files, tree, collection, local, window, threads, cache, budget, report);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Events alike in start, end, title and calendar keep the order of their
  // files.
  sortEvents(events);
  return events;
}

}  // namespace kivo
