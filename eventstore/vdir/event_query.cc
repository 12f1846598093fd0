#include "eventstore/vdir/event_query.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "eventstore/event_order.h"
#include "eventstore/event_window.h"
#include "eventstore/recurrence/item_span.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/collection_reader.h"
#include "eventstore/vdir/event_index.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/remembered_entries.h"

namespace kivo {
namespace {

// The most an item file may hold; a larger one is named and left out.
constexpr std::int64_t kEventFileSizeLimit = 32 << 20;

// The cache of one collection as one query uses it: the entries read, then
// which files need no reading, then the entries to save.
class CollectionSpans {
 public:
  CollectionSpans(FileSystem& files, const SpanCacheOptions* options, std::filesystem::path directory)
      : files_(files), options_(options), directory_(std::move(directory)) {
    if (!options_) return;
    nowNs_ = options_->now() * 1'000'000'000;
    MappedFile text = loadSpanCacheText(files_, options_->directory, directory_);
    std::optional<std::vector<SpanCacheEntryView>> entries = parseSpanCacheViews(text.bytes, directory_);
    if (entries) remembered_ = RememberedEntries<SpanCacheEntryView>(std::move(*entries), std::move(text.owner));
  }

  bool enabled() const { return options_ != nullptr; }
  // Whether an earlier query left spans of this collection.
  bool rememberedAny() const { return !remembered_.empty(); }

  // Whether the file's remembered span shows that it has nothing in the
  // window; a file remembered at this very version is kept for the next run.
  bool skips(const Result<FileStat>& now, const std::string& name, const EventWindow& window) {
    const SpanCacheEntryView* found = remembered_.findInOrder(name);
    if (!found) return false;
    if (!now.isOk() || !now.value().isRegular || !now.value().sameVersion(found->entry.version)) return false;
    remembered_.markValid(found);
    return !found->entry.span.mayOverlap(window.start, window.end);
  }

  // A file read without any problem: remembered at the version read.
  void read(const std::string& name, const FileStat& version, const ItemSpan& span) {
    if (!settledVersion(version, nowNs_)) {
      forget(name);
      return;
    }
    const SpanCacheEntryView* found = remembered_.find(name);
    bool asRemembered = found && remembered_.isValid(found) &&
                        found->entry.version.sameVersion(version) && found->entry.span == span;
    if (!asRemembered) fresh_[name] = SpanCacheEntry{version, span};
  }
  // A file gone, or whose reading named a problem, this time.
  void forget(const std::string& name) {
    fresh_.erase(name);
    gone_.insert(name);
  }

  // Saves what changed: the remembered entries found valid and not
  // forgotten, and the fresh ones, which win.
  Status save() {
    if (!options_) return Status::ok();
    if (remembered_.unchanged(!fresh_.empty(), gone_)) return Status::ok();
    SpanCacheEntries kept = fresh_;
    const std::vector<SpanCacheEntryView>& loaded = remembered_.entries();
    for (size_t i = 0; i < loaded.size(); ++i) {
      if (!remembered_.isValid(i) || gone_.count(loaded[i].name)) continue;
      kept.emplace(std::string(loaded[i].name), loaded[i].entry);  // fresh ones win
    }
    bool asLoaded = kept.size() == loaded.size() &&
                    std::equal(kept.begin(), kept.end(), loaded.begin(), [](const auto& now, const auto& before) {
                      return now.first == before.name && sameEntry(now.second, before.entry);
                    });
    if (asLoaded) return Status::ok();
    return saveSpanCache(files_, options_->directory, directory_, kept, options_->newUnique());
  }

 private:
  FileSystem& files_;
  const SpanCacheOptions* options_;
  std::filesystem::path directory_;
  std::int64_t nowNs_ = 0;
  // The cache's entries as loaded (none when it is missing or damaged).
  RememberedEntries<SpanCacheEntryView> remembered_;
  // What this run read anew or forgot.
  SpanCacheEntries fresh_;
  std::set<std::string, std::less<>> gone_;
};

// The caches as the collections of one query share them: a save that fails
// is named once, and the collections begun after it do without.
struct QueryCache {
  const SpanCacheOptions* options = nullptr;
  std::atomic<bool> failed{false};

  const SpanCacheOptions* usable() const { return failed ? nullptr : options; }
};

// The occurrences of one collection's files, in file name order. With a
// cache, files whose remembered span lies outside the window are not read.
// May run beside the other collections' queries.
std::vector<Event> collectionEvents(FileSystem& files, const StoreTree& tree, const CollectionInfo& collection,
                                    const LocalTime& local, const EventWindow& window, int threads,
                                    QueryCache& cache, std::uint64_t zoneContext, QueryBudget& budget,
                                    ProblemReport& report) {
  std::filesystem::path directory = tree.collectionPath(collection.path);
  auto calendar = std::make_shared<const EventCalendar>(EventCalendar{collection.title, collection.color});
  Result<std::vector<std::string>> listed = listItemFiles(files, directory);
  if (!listed.isOk()) {
    report("cannot read the calendar " + directory.string() + ": " + listed.status().message());
    return {};
  }
  std::vector<std::string> names = std::move(listed.value());
  // The cache is keyed by the absolute path; without one, no cache.
  std::optional<std::filesystem::path> absolute = absoluteCollectionPath(directory);
  const SpanCacheOptions* options = absolute ? cache.usable() : nullptr;
  CollectionSpans spans(files, options, absolute.value_or(std::filesystem::path()));
  CollectionIndex index(files, options,
                        IndexKey{kEventIndexKind, absolute.value_or(std::filesystem::path()), zoneContext});
  std::vector<std::vector<Occurrence>> found(names.size());
  // The files neither the span cache nor the index answers for: their
  // names, and their positions in `names`.
  std::vector<std::string> toRead;
  std::vector<size_t> positions;
  // Versions are checked only against what a cache remembers: a first
  // query takes each file's version as it reads it, not by a stat before.
  Result<std::shared_ptr<DirectoryHandle>> opened = spans.rememberedAny() || index.rememberedAny()
                                                        ? files.openDirectory(directory)
                                                        : Status::notFound("nothing remembered");
  std::vector<Result<FileStat>> stats =
      opened.isOk() ? statItemFiles(*opened.value(), names, threads) : std::vector<Result<FileStat>>{};
  for (size_t i = 0; i < names.size(); ++i) {
    bool answered = false;
    if (opened.isOk()) {
      const Result<FileStat>& now = stats[i];
      const IndexEntryView* entry = now.isOk() ? index.valid(names[i], now.value()) : nullptr;
      answered = spans.skips(now, names[i], window) ||
                 (entry && coveredOccurrences(entry->payload, window, budget, found[i]));
    }
    if (!answered) {
      positions.push_back(i);
      toRead.push_back(names[i]);
    }
  }
  // A first query of a collection (no spans remembered) only learns the
  // spans: covering its window for the index too would slow down the run
  // that reads every file. The next query skips most files by their spans
  // and indexes the ones it reads.
  const bool indexing = index.enabled() && spans.rememberedAny();
  // Per file: its span, and whether reading it named no problem.
  std::vector<ItemSpan> fileSpans(names.size());
  std::vector<char> clean(names.size(), 0);
  std::vector<FileStat> versions(names.size());
  ExpansionLimits limits;
  limits.budget = &budget;
  Status read = readItemFiles(
      files, directory, toRead, threads, kEventFileSizeLimit, [&](size_t k, Result<FileContent>& content) {
        size_t i = positions[k];
        std::filesystem::path path = directory / names[i];
        if (!content.isOk()) {
          report("cannot read " + path.string() + ": " + content.status().message());
          return true;
        }
        bool problems = false;
        Coverage cover;
        cover.maxOccurrencesPerEvent = kMostCoveredOccurrences;
        cover.choose = [&](const ItemSpan& span) { return coverWindow(span, window); };
        found[i] = occurrencesInText(
            content.value().data, window.start, window.end, local, limits,
            [&](const std::string& problem) {
              problems = true;
              report(path.string() + ": " + problem);
            },
            spans.enabled() ? &fileSpans[i] : nullptr, indexing ? &cover : nullptr);
        clean[i] = !problems;
        versions[i] = content.value().stat;
        if (indexing && clean[i] && cover.complete && cover.occurrences.size() <= kMostCoveredOccurrences) {
          index.record(names[i], versions[i], content.value().data, encodeCoverPayload(cover, fileSpans[i]));
        } else {
          index.forget(names[i]);
        }
        return true;
      });
  if (!read.isOk()) {
    report("cannot read the calendar " + directory.string() + ": " + read.message());
  } else if (spans.enabled()) {
    for (size_t i : positions) {
      if (clean[i]) {
        spans.read(names[i], versions[i], fileSpans[i]);
      } else {
        spans.forget(names[i]);
        index.forget(names[i]);
      }
    }
    // The query does without a cache it cannot write, and says so once.
    Status saved = spans.save();
    if (saved.isOk()) saved = index.save();
    if (!saved.isOk() && !cache.failed.exchange(true)) {
      report("the calendar cache is not kept: " + saved.message());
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
  QueryCache shared;
  shared.options = cache && !cache->directory.empty() ? cache : nullptr;
  QueryBudget budget;
  // What the occurrences remembered in the index were computed under.
  std::uint64_t zoneContext = shared.options ? zoneFingerprint(local) : 0;
  std::vector<CollectionInfo> calendars = tree.collections();
  std::erase_if(calendars, [](const CollectionInfo& collection) { return !collection.serves.events; });
  // The collections are read side by side: a warm query of one spends most
  // of its time listing, stat'ing and loading its caches, one step after
  // another, which another collection's steps can fill.
  std::vector<std::vector<Event>> perCalendar(calendars.size());
  forEachInParallel(calendars.size(), threads, [&](size_t i) {
    perCalendar[i] = collectionEvents(files, tree, calendars[i], local, window, threads, shared, zoneContext, budget,
                                      report);
  }, 1);
  std::vector<Event> events;
  for (std::vector<Event>& more : perCalendar) {
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Events alike in start, end, title and calendar keep the order of their
  // files, and the calendars theirs.
  sortEvents(events);
  return events;
}

}  // namespace kivo
