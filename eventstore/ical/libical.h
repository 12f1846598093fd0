// libical set up once, components owned and parsed, and system zones by name.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// libical components owned by a unique_ptr that frees them.
struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// Makes libical report errors as values rather than abort, and builds its
// zone table so that parsing is safe on several threads. Call once before
// any other libical use (the stores' factories do); later calls do nothing.
void prepareLibical();

// The component that the text holds (an XROOT around several top-level
// components); nothing when libical finds none.
ComponentPtr parseComponent(const std::string& text);

// The component as iCalendar text (CR LF line ends, folded); nothing when
// libical cannot write it.
std::optional<std::string> serializeComponent(const icalcomponent* component);

// The system's zone of this IANA name (tzdata through libical's builtin
// table), or nullptr when there is none. Each name is looked up once per
// process: the table walk is slow and its answer does not change. Safe on
// any thread; the zones live until the process ends.
icaltimezone* systemZone(const std::string& name);

// Whether a TZID may be handed to a lookup that can turn a name into a
// file path (libical's system zones, the calendar service's zone lookup):
// not when it could lead out of the zone directory (an absolute path, "..",
// a backslash) or holds a control character. Other names, such as the
// Windows names with spaces that Outlook writes, can at worst name a file
// inside it.
bool zoneNameStaysInZoneDirectory(std::string_view tzid);
// Whether a TZID holds what only a path would: "..", a backslash or a
// control character. Such a name is no zone's, with or without a vendor
// prefix before it.
bool zoneNameLeadsAnywhere(std::string_view tzid);

// Whether libical can convert times with this VTIMEZONE in bounded time
// and within a day of UTC: every STANDARD and DAYLIGHT part repeats at most
// yearly (as every real zone's transitions do; libical expands a zone's
// rules from their start without a bound), with few enough transitions,
// and offsets of less than a day. A file's own definition that fails this
// is not used.
bool zoneDefinitionIsBounded(icalcomponent* vtimezone);

// The name of the system's zone that a TZID stands for: the TZID itself
// when the system knows it, or the zone at the end of a globally unique
// TZID ("/freeassociation.sourceforge.net/America/New_York", as libical
// names its built-in zones and Evolution writes them); empty when neither.
std::string systemZoneNameOf(const std::string& tzid);

}  // namespace kivo
