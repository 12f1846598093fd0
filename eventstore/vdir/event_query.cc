#include "eventstore/vdir/event_query.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "eventstore/event_window.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/vdir/collection_reader.h"

namespace kivo {
namespace {

// The most an item file may hold; a larger one is named and left out.
constexpr std::int64_t kEventFileSizeLimit = 32 << 20;

std::string showInstant(Instant instant) {
  return std::to_string(static_cast<long long>(instant.time_since_epoch().count())) + " s since 1970";
}

// The occurrences of one collection's files, in file name order.
std::vector<Event> collectionEvents(FileSystem& files, StoreTree& tree, const CollectionInfo& collection,
                                    const LocalTime& local, const EventWindow& window, int threads,
                                    ProblemReport& report) {
  std::filesystem::path directory = tree.collectionPath(collection.path);
  auto calendar = std::make_shared<const EventCalendar>(EventCalendar{collection.title, collection.color});
  Result<std::vector<std::string>> listed = listItemFiles(files, directory);
  if (!listed.isOk()) {
    report("cannot read the calendar " + directory.string() + ": " + listed.status().message());
    return {};
  }
  const std::vector<std::string>& names = listed.value();
  std::vector<std::vector<Occurrence>> found(names.size());
  ExpansionLimits limits;
  Status read = readItemFiles(
      files, directory, names, threads, kEventFileSizeLimit, [&](size_t index, Result<FileContent>& content) {
        std::filesystem::path path = directory / names[index];
        if (!content.isOk()) {
          report("cannot read " + path.string() + ": " + content.status().message());
          return true;
        }
        found[index] = occurrencesInText(content.value().data, window.start, window.end, local, limits,
                                         [&](const std::string& problem) { report(path.string() + ": " + problem); });
        return true;
      });
  if (!read.isOk()) report("cannot read the calendar " + directory.string() + ": " + read.message());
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
                               Instant end, int threads, ProblemReport& report) {
  EventWindow window = eventWindow(start, end);
  if (window.shortened) {
    report("the window from " + showInstant(start) + " to " + showInstant(end) +
           " is longer than four years; only its first four years are read");
  }
  if (files.stat(tree.root()).status().isNotFound()) return {};  // nothing to read, nothing made
  std::vector<Event> events;
  for (const CollectionInfo& collection : tree.collections()) {
    if (!collection.serves.events) continue;
    std::vector<Event> more = collectionEvents(files, tree, collection, local, window, threads, report);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // A stable order from run to run: start, end, title, calendar; events
  // alike in all four keep the order of their files.
  auto key = [](const Event& event) {
    static const std::string none;
    return std::tie(*event.start, *event.end, event.title ? *event.title : none,
                    event.calendar && event.calendar->title ? *event.calendar->title : none);
  };
  std::stable_sort(events.begin(), events.end(), [&](const Event& a, const Event& b) { return key(a) < key(b); });
  return events;
}

}  // namespace kivo
