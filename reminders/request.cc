#include "reminders/request.h"

#include "common/json_line.h"
#include "common/utf8.h"

namespace kivo {
namespace {

// The request is read into nlohmann's std::map-based value rather than
// Json (ordered_json): an ordered object keeps its members in a vector whose
// growth copies them, and copying a deeply nested member recurses once per
// level, which hostile input can make overflow the stack. Member order does
// not matter when reading.
using RequestJson = nlohmann::json;

// A "when" must name an instant whose date exists in years 1 to 9999 in
// every time zone: the calendar converts through time_t and the store
// writes four-digit years. A day's margin at each end covers any offset.
constexpr double kFirstUsableSecond = -62135596800.0 + 86400.0;  // 0001-01-02T00:00:00Z
constexpr double kEndOfUsableSeconds = 253402300800.0 - 86400.0;  // 9999-12-31T00:00:00Z

std::map<std::string, std::string> readKnown(const RequestJson& request) {
  std::map<std::string, std::string> known;
  auto member = request.find("known");
  if (member == request.end() || !member->is_object()) return {};
  for (const auto& [key, identifier] : member->items()) {
    if (!identifier.is_string()) return {};
    known[key] = identifier.get<std::string>();
  }
  return known;
}

std::set<std::string> readRetire(const RequestJson& request) {
  std::set<std::string> retire;
  auto member = request.find("retire");
  if (member == request.end() || !member->is_array()) return {};
  for (const RequestJson& key : *member) {
    if (!key.is_string()) return {};
    retire.insert(key.get<std::string>());
  }
  return retire;
}

std::optional<Instant> usableWhen(const RequestJson& when) {
  if (!when.is_number()) return std::nullopt;
  double seconds = when.get<double>() / 1000.0;
  if (!(seconds >= kFirstUsableSecond && seconds < kEndOfUsableSeconds)) return std::nullopt;
  return Instant(Seconds(seconds));
}

std::optional<Item> readItem(const RequestJson& element) {
  auto key = element.find("key");
  if (key == element.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  auto title = element.find("title");
  if (title == element.end() || !title->is_string()) return std::nullopt;
  auto when = element.find("when");
  if (when == element.end()) return std::nullopt;
  std::optional<Instant> instant = usableWhen(*when);
  if (!instant) return std::nullopt;
  return Item{key->get<std::string>(), title->get<std::string>(), *instant};
}

std::vector<Item> readItems(const RequestJson& request) {
  auto member = request.find("items");
  if (member == request.end() || !member->is_array()) return {};
  for (const RequestJson& element : *member) {
    if (!element.is_object()) return {};
  }
  std::vector<Item> items;
  for (const RequestJson& element : *member) {
    if (std::optional<Item> item = readItem(element)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

std::optional<SyncRequest> parseRequest(std::string_view line) {
  RequestJson request = RequestJson::parse(repairUtf8(line), nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;  // a parse error gives a discarded value, not an object
  return SyncRequest{readKnown(request), readRetire(request), readItems(request)};
}

}  // namespace kivo
