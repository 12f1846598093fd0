#include "eventstore/ical/libical.h"

#include <cstdlib>
#include <algorithm>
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

namespace {

// Parts and RDATEs a zone may hold: far more than any real zone needs
// (tzdata's busiest has a few hundred transitions), few enough for libical
// to expand at once.
constexpr int kMostTransitions = 5000;
// The last year whose transitions are counted.
constexpr int kLastCountedYear = 2200;

bool withinADay(int offset) { return offset > -86'400 && offset < 86'400; }

}  // namespace

bool zoneDefinitionIsBounded(icalcomponent* vtimezone) {
  if (!vtimezone) return false;
  int transitions = 0;
  for (icalcomponent* part = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT); part;
       part = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    icalcomponent_kind kind = icalcomponent_isa(part);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    if (++transitions > kMostTransitions) return false;
    icalproperty* to = icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY);
    icalproperty* from = icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY);
    if ((to && !withinADay(icalproperty_get_tzoffsetto(to))) || (from && !withinADay(icalproperty_get_tzoffsetfrom(from)))) {
      return false;
    }
    for (icalproperty* rdate = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); rdate;
         rdate = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
      if (++transitions > kMostTransitions) return false;
    }
    icalproperty* dtstart = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
    for (icalproperty* rrule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); rrule;
         rrule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype rule = icalproperty_get_rrule(rrule);
      if (rule.freq != ICAL_YEARLY_RECURRENCE || !dtstart) return false;
      // The transitions the rule makes up to the last counted year, as
      // libical would expand them: a yearly rule that makes more than one a
      // year (BYMONTH, BYDAY or BYHOUR lists) is no zone's.
      icaltimetype start = icalproperty_get_dtstart(dtstart);
      int mostMade = kLastCountedYear - std::max(start.year, 1) + 2;
      icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
      if (!iterator) return false;
      int made = 0;
      for (icaltimetype next = icalrecur_iterator_next(iterator);
           !icaltime_is_null_time(next) && next.year <= kLastCountedYear && made <= mostMade;
           next = icalrecur_iterator_next(iterator)) {
        ++made;
      }
      icalrecur_iterator_free(iterator);
      if (made > mostMade) return false;
    }
  }
  return true;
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
