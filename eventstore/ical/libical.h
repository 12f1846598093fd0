#pragma once

#include <libical/ical.h>

#include <memory>
#include <optional>
#include <string>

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

// The name of the system's zone that a TZID stands for: the TZID itself
// when the system knows it, or the zone at the end of a globally unique
// TZID ("/freeassociation.sourceforge.net/America/New_York", as libical
// names its built-in zones and Evolution writes them); empty when neither.
std::string systemZoneNameOf(const std::string& tzid);

}  // namespace kivo
