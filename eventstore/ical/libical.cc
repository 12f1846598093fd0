#include "eventstore/ical/libical.h"

#include <cstdlib>
#include <string_view>
#include <mutex>
#include <unordered_map>

namespace kivo {

void prepareLibical() {
  static std::once_flag once;
  std::call_once(once, [] {
    icalerror_set_errors_are_fatal(0);
    // libical fills its table of system zones on first use, without a lock;
    // the stores parse on several threads, so the table is built here.
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
  });
}

ComponentPtr parseComponent(const std::string& text) { return ComponentPtr(icalparser_parse_string(text.c_str())); }

std::optional<std::string> serializeComponent(const icalcomponent* component) {
  if (!component) return std::nullopt;
  char* text = icalcomponent_as_ical_string_r(const_cast<icalcomponent*>(component));
  if (!text) return std::nullopt;
  std::string result = text;
  std::free(text);
  return result;
}

// Never destroyed, so a thread still running while the process exits finds
// the cache intact.
namespace {

// Only names that look like zone names are handed to libical, which turns
// them into paths under the system's zoneinfo directory: a TZID such as
// "../../etc/passwd" from a user's file must not name a file to read.
bool plausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return name.find("//") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

bool zoneNameLeadsAnywhere(std::string_view tzid) {
  if (tzid.find("..") != std::string_view::npos) return true;
  for (char c : tzid) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

bool zoneNameStaysInZoneDirectory(std::string_view tzid) {
  return !tzid.empty() && tzid.front() != '/' && !zoneNameLeadsAnywhere(tzid);
}

icaltimezone* systemZone(const std::string& name) {
  if (!plausibleZoneName(name)) return nullptr;
  static auto* mutex = new std::mutex;
  static auto* cache = new std::unordered_map<std::string, icaltimezone*>;
  std::lock_guard lock(*mutex);
  auto found = cache->find(name);
  if (found != cache->end()) return found->second;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  // Loads the zone's data now, under the lock: libical loads it on first
  // use otherwise, rewriting fields another thread may be reading.
  if (zone) icaltimezone_get_tzid(zone);
  // Bounded: a file can name any number of zones that do not exist.
  if (cache->size() < 4096) cache->emplace(name, zone);
  return zone;
}

std::string systemZoneNameOf(const std::string& tzid) {
  if (systemZone(tzid)) return tzid;
  if (tzid.empty() || tzid.front() != '/' || zoneNameLeadsAnywhere(tzid)) return {};
  // Each tail after a slash, longest first: "/prefix/Area/City" gives
  // "prefix/Area/City", then "Area/City".
  for (size_t slash = tzid.find('/'); slash != std::string::npos; slash = tzid.find('/', slash + 1)) {
    std::string tail = tzid.substr(slash + 1);
    if (systemZone(tail)) return tail;
  }
  return {};
}

}  // namespace kivo
