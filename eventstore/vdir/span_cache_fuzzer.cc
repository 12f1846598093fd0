// Reads arbitrary bytes as a span cache, both as they are and sealed with a
// valid header, count and checksum (so that the entry lines themselves are
// exercised), and checks that whatever is accepted writes back to the same
// entries; nothing crashes, hangs or leaks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eventstore/vdir/span_cache.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path kCollection = "/home/u/.local/share/kivo/store/acct/cal";

std::string sealed(std::string_view lines) {
  std::string body = "kivo span cache 1\ncollection\t" + kCollection.string() + "\n" + std::string(lines);
  if (!body.empty() && body.back() != '\n') body.push_back('\n');
  size_t count = 0;
  for (char c : lines) count += c == '\n';
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(kivo::fnv1a64(body)));
  return body + "end\t" + std::to_string(count) + "\t" + checksum + "\n";
}

void roundTrip(std::string_view text) {
  std::optional<kivo::SpanCacheEntries> entries = kivo::parseSpanCache(text, kCollection);
  if (!entries) return;
  std::optional<std::string> written = kivo::formatSpanCache(kCollection, *entries);
  check(written.has_value());
  std::optional<kivo::SpanCacheEntries> again = kivo::parseSpanCache(*written, kCollection);
  check(again.has_value() && kivo::sameEntries(*again, *entries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip(input);
  roundTrip(sealed(input));
  return 0;
}
