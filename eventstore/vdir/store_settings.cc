/*
 * Translates between the text of the store's small settings files and typed values; the text comes
 * in and goes out as strings, and no file is opened here. The account and collection parsers share
 * settingValue, which scans the lines and returns one lower-cased value, so the words they compare
 * with are written in lower case. Input that makes no sense ends in a default or in nothing, not
 * in an error. The two text functions write the canonical form that the matching parser reads
 * back.
 */
#include "eventstore/vdir/store_settings.h"

#include <algorithm>
#include <cctype>

namespace kivo {
namespace {

std::string_view trim(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// The value of `key` in a forgiving key=value file, lower-cased; nothing
// when no line sets it.
std::optional<std::string> settingValue(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  // Later lines overwrite earlier ones, so "type=local" followed by "TYPE = CalDAV" gives
  // "caldav".
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The substr stays valid when the line end is the last character: end + 1 then equals the
    // size, which yields an empty view and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // A line without '=' sets the value whatever key was asked for, and it too can override an
      // earlier key=value line.
      value = lower(line);
    } else if (lower(trim(line.substr(0, equals))) == key) {
      value = lower(trim(line.substr(equals + 1)));
    }
  }
  return value;
}

}  // namespace

AccountType parseAccountSettings(std::string_view text) {
  std::optional<std::string> type = settingValue(text, "type");
  // The null check comes first because the other two tests dereference the optional. "type=" with
  // nothing after it counts as local, like a missing line.
  if (!type || *type == "local" || type->empty()) return AccountType::Local;
  if (*type == "caldav") return AccountType::CalDAV;
  return AccountType::Other;
}

std::string accountSettingsText(AccountType type) {
  switch (type) {
    case AccountType::Local:
      return "type=local\n";
    case AccountType::CalDAV:
      return "type=caldav\n";
    case AccountType::Other:
      break;
  }
  return "type=other\n";
}

Serves parseCollectionSettings(std::string_view text) {
  std::optional<std::string> value = settingValue(text, "serves");
  if (!value) return {};
  // Starts from neither, unlike the defaults of Serves, so that "serves=events" switches on events
  // alone.
  Serves serves{false, false};
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(", \t");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word == "both") serves = {true, true};
    if (word == "events" || word == "event" || word == "vevent") serves.events = true;
    if (word == "reminders" || word == "reminder" || word == "todos" || word == "todo" || word == "vtodo") {
      serves.reminders = true;
    }
  }
  if (!serves.events && !serves.reminders) return {};  // nothing understood
  return serves;
}

std::string collectionSettingsText(Serves serves) {
  if (serves.events && !serves.reminders) return "serves=events\n";
  if (serves.reminders && !serves.events) return "serves=reminders\n";
  // Reached with both flags set or with neither. Neither is written as "both" because
  // parseCollectionSettings also reads a value without a known word as both.
  return "serves=both\n";
}

std::optional<ListPath> parseDefaultListFile(std::string_view text) { return parseListIdentifier(trim(text)); }

std::string collectionTitle(const std::optional<std::string>& displayname, std::string_view directoryName) {
  if (!displayname) return std::string(directoryName);
  std::string_view title = *displayname;
  // The line feed has to go before the carriage return: "Work\r\n" becomes "Work\r" and then
  // "Work". Just one line end is cut, so "Work\n\n" keeps a line feed.
  if (title.ends_with('\n')) title.remove_suffix(1);
  if (title.ends_with('\r')) title.remove_suffix(1);
  return std::string(title);
}

std::optional<std::vector<double>> parseColor(std::string_view text) {
  text = trim(text);
  // The length check makes front() valid on empty text and ensures the loop below meets whole
  // pairs of digits.
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text.front() != '#') return std::nullopt;
  std::vector<double> components;
  for (size_t at = 1; at < text.size(); at += 2) {
    int value = 0;
    for (char c : text.substr(at, 2)) {
      int digit = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
                  : (c >= 'a' && c <= 'f')                      ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                      ? c - 'A' + 10
                                                                : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    // For "#FF8000" the pairs are 255, 128 and 0, giving 1.0, about 0.502 and 0.0; the missing
    // alpha is then filled in as 1.0.
    components.push_back(value / 255.0);
  }
  if (components.size() == 3) components.push_back(1.0);
  return components;
}

}  // namespace kivo
