// Reads arbitrary bytes as an item index, both as they are and sealed with a
// valid magic, key and checksum (so that the entries themselves are
// exercised), and every payload as a reminder's fields and as an event
// file's cover; checks that whatever is accepted writes back the same.
// Nothing may crash, hang or leak.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/checksum.h"
#include "eventstore/vdir/event_index.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/reminder_index.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const kivo::IndexKey kKey{"reminders", "/home/u/.local/share/kivo/store/acct/cal", 7};

// The bytes after a valid header, with the checksum the reader expects.
std::string sealed(std::string_view entries) {
  kivo::IndexWriter header;
  header.text(kKey.kind);
  header.text(kKey.collection.native());
  header.u64(kKey.context);
  std::string body = "kivo item index 1\n" + header.take() + std::string(entries);
  kivo::IndexWriter checksum;
  checksum.u64(kivo::fnv1a64(body));
  return body + checksum.take();
}

void payloads(std::string_view payload) {
  if (std::optional<std::optional<kivo::TodoFields>> fields = kivo::decodeTodoPayload(payload)) {
    check(kivo::encodeTodoPayload(*fields) == payload);
  }
  kivo::QueryBudget budget;
  std::vector<kivo::Occurrence> found;
  kivo::EventWindow window{kivo::Instant(kivo::Seconds(0)), kivo::Instant(kivo::Seconds(1e9)), false};
  kivo::coveredOccurrences(payload, window, budget, found);
}

void roundTrip(std::string_view bytes) {
  std::optional<kivo::IndexEntries> entries = kivo::parseItemIndex(bytes, kKey);
  if (!entries) return;
  check(kivo::formatItemIndex(kKey, *entries) == bytes);
  for (const auto& [name, entry] : *entries) payloads(entry.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip(input);
  roundTrip(sealed(input));
  payloads(input);
  return 0;
}
