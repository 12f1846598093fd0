// Reads arbitrary bytes as one of the cache files a run keeps under
// $XDG_CACHE_HOME/kivo: the first byte chooses a span cache (even) or an
// item index and its payloads (odd). Each is read both as it is and sealed
// with a valid header and checksum, so that the entries themselves are
// exercised; whatever is accepted must write back the same. Nothing may
// crash, hang or leak.
//
// One target for both readers: each fuzz target costs CI a round of its
// own, and the two formats share their reading of versions and checksums.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "eventstore/vdir/event_index.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/reminder_index.h"
#include "eventstore/vdir/span_cache.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path kCollection = "/home/u/.local/share/kivo/store/acct/cal";

// The span cache: a line-based text with a header and a checksum line.
std::string sealedSpanCache(std::string_view lines) {
  std::string body = "kivo span cache 1\ncollection\t" + kCollection.string() + "\n" + std::string(lines);
  if (!body.empty() && body.back() != '\n') body.push_back('\n');
  size_t count = 0;
  for (char c : lines) count += c == '\n';
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(kivo::fnv1a64(body)));
  return body + "end\t" + std::to_string(count) + "\t" + checksum + "\n";
}

void spanCacheRoundTrip(std::string_view text) {
  std::optional<kivo::SpanCacheEntries> entries = kivo::parseSpanCache(text, kCollection);
  if (!entries) return;
  std::optional<std::string> written = kivo::formatSpanCache(kCollection, *entries);
  check(written.has_value());
  std::optional<kivo::SpanCacheEntries> again = kivo::parseSpanCache(*written, kCollection);
  check(again.has_value() && kivo::sameEntries(*again, *entries));
}

// The item index: binary, with a magic, the key, the entries and a checksum.
const kivo::IndexKey kIndexKey{"reminders", kCollection, 7};

std::string sealedItemIndex(std::string_view entries) {
  kivo::IndexWriter header;
  header.text(kIndexKey.kind);
  header.text(kIndexKey.collection.native());
  header.u64(kIndexKey.context);
  std::string body = "kivo item index 3\n" + header.take() + std::string(entries);
  kivo::IndexWriter checksum;
  checksum.fixed64(kivo::wordChecksum64(body));
  return body + checksum.take();
}

// Every payload is read as a reminder's fields and as an event file's cover.
void indexPayload(std::string_view payload) {
  if (std::optional<std::optional<kivo::TodoFields>> fields = kivo::decodeTodoPayload(payload)) {
    check(kivo::encodeTodoPayload(*fields) == payload);
  }
  kivo::QueryBudget budget;
  std::vector<kivo::Occurrence> found;
  kivo::EventWindow window{kivo::Instant(kivo::Seconds(0)), kivo::Instant(kivo::Seconds(1e9)), false};
  kivo::coveredOccurrences(payload, window, budget, found);
}

void itemIndexRoundTrip(std::string_view bytes) {
  std::optional<kivo::IndexEntries> entries = kivo::parseItemIndex(bytes, kIndexKey);
  if (!entries) return;
  check(kivo::formatItemIndex(kIndexKey, *entries) == bytes);
  for (const auto& [name, entry] : *entries) indexPayload(entry.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    spanCacheRoundTrip(input);
    spanCacheRoundTrip(sealedSpanCache(input));
  } else {
    itemIndexRoundTrip(input);
    itemIndexRoundTrip(sealedItemIndex(input));
    indexPayload(input);
  }
  return 0;
}
