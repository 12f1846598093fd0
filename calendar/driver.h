// The calendar tool's run: arguments, access, export and the reply, as a function the tests call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event_export.h"
#include "eventstore/event_store.h"

namespace kivo {

// The error texts of the replies, exactly as the host knows them.
inline constexpr std::string_view kUsage = "usage: kivo-calendar <startISO> <endISO>";
inline constexpr std::string_view kAccessTimedOut = "timeout";
inline constexpr std::string_view kAccessDenied = "denied";

// Opens the store. Called at most once per run, and only once both
// arguments have been read.
using StoreFactory = std::function<std::shared_ptr<EventStore>()>;

struct CalendarOptions {
  // How long the run waits for the access answer; kivo-reminders waits as
  // long.
  std::chrono::milliseconds accessLimit = std::chrono::seconds(60);
  // Where problems are named; standard error ("kivo-calendar: ...") when
  // unset.
  ProblemSink report;
};

// How a run ended.
enum class CalendarEnd { Usage, AccessTimedOut, AccessDenied, Exported };

// One run of kivo-calendar: `args` is the argument vector, the program's
// path first. Reads the window from args[1] and args[2] (further arguments
// are ignored; args[2] is not looked at when args[1] does not read), opens
// the store only then, asks for access to calendar events, and writes the
// events of the window. Every run writes exactly one JSON object line to
// `output`: the usage, "timeout" or "denied" error reply, or the success
// reply.
CalendarEnd runCalendar(const std::vector<std::string>& args, const StoreFactory& openStore, int output,
                        const CalendarOptions& options = CalendarOptions{});

}  // namespace kivo
