// libFuzzer target: the request reader on any bytes. Aborts when it throws,
// when its verdict differs from a plain JSON check of the same text, when a
// request it gives holds text that is not valid UTF-8 or an empty item key,
// or when the replies built from that request do not serialise as one JSON
// object line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_line.h"
#include "common/utf8.h"
#include "reminders/replies.h"
#include "reminders/request.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "request fuzz: %s\n", what);
  std::abort();
}

bool validUtf8(const std::string& text) { return kivo::repairUtf8(text) == text; }

// What the verdict must be: the text, repaired as the tool repairs it, is
// one JSON value and an object, and holds no raw NUL (which the JSON
// reader would take for the end of its input).
bool shouldParse(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return false;
  std::string text = kivo::repairUtf8(line);
  if (!nlohmann::json::accept(text)) return false;
  size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

// A reply line: one line feed, at its end, and a JSON object before it.
void checkLine(const std::string& line, const char* what) {
  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, what);
  nlohmann::json back = nlohmann::json::parse(line.begin(), line.end() - 1, nullptr, false);
  check(!back.is_discarded() && back.is_object(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<kivo::SyncRequest> request;
  try {
    request = kivo::parseRequest(line);
  } catch (...) {
    check(false, "the reader threw");
  }
  check(request.has_value() == shouldParse(line), "verdict differs from the JSON check");
  if (!request) {
    checkLine(kivo::errorReply(kivo::kBadInput), "bad input reply");
    return 0;
  }

  kivo::Reconciliation result;
  for (const auto& [key, identifier] : request->known) {
    check(validUtf8(key) && validUtf8(identifier), "known text is not UTF-8");
    result.outMap[key] = identifier;
  }
  for (const std::string& key : request->retire) {
    check(validUtf8(key), "retired key is not UTF-8");
    result.retiredKeys.push_back(key);
  }
  for (const kivo::Item& item : request->items) {
    check(!item.key.empty(), "empty item key");
    check(validUtf8(item.key) && validUtf8(item.title), "item text is not UTF-8");
    result.doneKeys.push_back(kivo::DoneEntry{item.key, kivo::millisecondsSinceEpoch(item.when)});
    ++result.added;
  }
  checkLine(kivo::mapReply(result.outMap), "map reply");
  checkLine(kivo::finalReply(result), "final reply");
  return 0;
}
