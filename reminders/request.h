// A sync request of the host, read and checked.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eventstore/instant.h"

namespace kivo {

// One dated item of the host application: the reminder it wants.
struct Item {
  std::string key;  // never empty
  std::string title;
  Instant when;
};

// What a sync request asks for.
struct SyncRequest {
  // Item key to the identifier of the reminder the host knows for it.
  std::map<std::string, std::string> known;
  // Item keys whose reminders are to be removed.
  std::set<std::string> retire;
  // In the order of the request; a key may occur more than once.
  std::vector<Item> items;
};

// Reads the request line (without its line terminator). Ill-formed UTF-8
// becomes U+FFFD first. Nothing (bad input) when the text is not one JSON
// value (a NUL byte anywhere included) or the value is not an object. A member of the wrong shape is read
// as empty; an item element that cannot be used is skipped.
std::optional<SyncRequest> parseRequest(std::string_view line);

}  // namespace kivo
