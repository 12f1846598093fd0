#include "calendar/driver.h"

#include <optional>

#include "calendar/iso8601.h"
#include "common/json_line.h"
#include "eventstore/access.h"

namespace kivo {
namespace {

// Writes the run's one line, an error reply. A line that cannot be written
// (standard output closed) is lost: there is no one left to tell.
CalendarEnd endWith(int output, std::string_view error, CalendarEnd end) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::string(error);
  writeJsonLine(output, reply);
  return end;
}

}  // namespace

CalendarEnd runCalendar(const std::vector<std::string>& args, const StoreFactory& openStore, int output,
                        const CalendarOptions& options) {
  if (args.size() < 3) return endWith(output, kUsage, CalendarEnd::Usage);
  std::optional<Instant> start = parseISO(args[1]);
  if (!start) return endWith(output, kUsage, CalendarEnd::Usage);
  std::optional<Instant> end = parseISO(args[2]);
  if (!end) return endWith(output, kUsage, CalendarEnd::Usage);

  ProblemSink report = options.report ? options.report : toStandardError;
  std::shared_ptr<EventStore> store = openStore();
  if (!store) {
    // A store that cannot be opened at all refuses access, as one that
    // cannot be read does.
    report("the event store could not be opened");
    return endWith(output, kAccessDenied, CalendarEnd::AccessDenied);
  }
  switch (awaitAccess(*store, EntityType::Event, options.accessLimit)) {
    case AccessOutcome::TimedOut:
      return endWith(output, kAccessTimedOut, CalendarEnd::AccessTimedOut);
    case AccessOutcome::Denied:
      return endWith(output, kAccessDenied, CalendarEnd::AccessDenied);
    case AccessOutcome::Granted:
      break;
  }
  // The window goes to the store as read: neither ordered nor limited.
  writeAll(output, readEvents(*store, *start, *end, report));
  return CalendarEnd::Exported;
}

}  // namespace kivo
