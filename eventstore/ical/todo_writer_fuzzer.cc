// Fuzzes the writer: any file text, and an edit taken from the input bytes.
// After the edit, reading back gives the edit and every other byte is kept;
// a removal keeps everything but the reminder. Aborts on a broken round trip.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "eventstore/ical/libical.h"
#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/todo_editor.h"
#include "eventstore/ical/vtodo.h"

namespace {

using namespace kivo;

// The texts of the current input, shown when it breaks.
std::string_view shownBefore, shownAfter;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken round trip: %s\n--- before\n", what);
  std::fwrite(shownBefore.data(), 1, shownBefore.size(), stderr);
  std::fprintf(stderr, "\n--- after\n");
  std::fwrite(shownAfter.data(), 1, shownAfter.size(), stderr);
  std::fprintf(stderr, "\n---\n");
  std::abort();
}

std::optional<DateComponents> fuzzedDue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: return std::nullopt;
    case 1: return DateComponents{input.ConsumeIntegralInRange(-2, 10001), input.ConsumeIntegralInRange(0, 13),
                                  input.ConsumeIntegralInRange(0, 32), std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt};
    default: {
      const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Nowhere/Unknown"};
      DateComponents due{input.ConsumeIntegralInRange(-2, 10001), input.ConsumeIntegralInRange(1, 12),
                         input.ConsumeIntegralInRange(1, 28),     input.ConsumeIntegralInRange(0, 23),
                         input.ConsumeIntegralInRange(0, 59),     input.ConsumeIntegralInRange(0, 59),
                         std::nullopt};
      int zone = input.ConsumeIntegralInRange(-1, 3);
      if (zone >= 0) due.timeZone = zones[zone];
      return due;
    }
  }
}

bool sameInstants(const std::vector<Alarm>& a, const std::vector<Alarm>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].absoluteDate.has_value() != b[i].absoluteDate.has_value()) return false;
    if (a[i].absoluteDate && std::floor(a[i].absoluteDate->time_since_epoch().count()) !=
                                 std::floor(b[i].absoluteDate->time_since_epoch().count())) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepareLibical();
  FuzzedDataProvider input(data, size);
  // The edit comes from the end of the input, the file text is the rest.
  int what = input.ConsumeIntegral<uint8_t>();
  std::string title;
  for (int length = input.ConsumeIntegralInRange(0, 90); length > 0; --length) title += input.ConsumeIntegral<char>();
  std::optional<DateComponents> due = fuzzedDue(input);
  int alarmEdit = input.ConsumeIntegralInRange(0, 3);
  double alarmAt = input.ConsumeFloatingPointInRange(-7.0e10, 2.6e11);
  std::string text = input.ConsumeRemainingBytesAsString();

  shownBefore = text;
  shownAfter = {};
  std::optional<TodoFields> asRead = readTodo(text);
  if (!asRead) return 0;
  // Reading is stable: what was read is the same on saving it unchanged.
  if (!sameFields(*asRead, reminderWithFields(*asRead))) broken("an unchanged reminder differs from what was read");

  if (what & 1) {
    std::optional<std::string> rest = textWithoutTodo(text);
    if (rest) {
      shownAfter = *rest;
      std::optional<TodoFields> next = readTodo(*rest);
      if (next && asRead->uid && next->uid == asRead->uid) broken("the removed reminder is still there");
      if (rest->size() >= text.size()) broken("a removal removed nothing");
    }
    return 0;
  }

  Reminder reminder = reminderWithFields(*asRead);
  if (what & 2) reminder.title = title;
  if (what & 4) reminder.notes = (what & 8) ? std::optional<std::string>() : std::optional<std::string>(title);
  if (what & 16) reminder.dueDate = due;
  if (alarmEdit == 1) reminder.alarms.push_back({Instant(Seconds(alarmAt)), ""});
  if (alarmEdit == 2 && !reminder.alarms.empty()) reminder.alarms.erase(reminder.alarms.begin());
  if (alarmEdit == 3 && !reminder.alarms.empty()) reminder.alarms.back().absoluteDate = Instant(Seconds(alarmAt));

  Result<std::string> updated = renderUpdatedTodo(text, *asRead, reminder, "fuzz-uid", 1700000000);
  if (!updated.isOk()) return 0;  // refused: nothing is written
  shownAfter = updated.value();
  std::optional<TodoFields> back = readTodo(updated.value());
  if (!back) broken("the edited file holds no reminder");
  TodoFields wanted = fieldsAsWritten(reminder, back->uid, asRead->completed);
  if (back->title != wanted.title) broken("title");
  if (back->notes != wanted.notes) broken("notes");
  if (back->due != wanted.due) broken("due");
  if (back->completed != asRead->completed) broken("completion");
  if (!sameInstants(back->alarms, reminder.alarms)) broken("alarms");
  if (asRead->uid && back->uid != asRead->uid) {
    std::fprintf(stderr, "uid %s, now %s\n", asRead->uid->c_str(), back->uid.value_or("(none)").c_str());
    broken("uid");
  }
  std::string zone = reminder.dueDate && reminder.dueDate->timeZone && *reminder.dueDate->timeZone != "UTC"
                         ? *reminder.dueDate->timeZone
                         : "";
  // A zone is added as a new VTIMEZONE block only when the file had none of
  // that name; whether it had one is seen from the count of blocks (real
  // BEGIN lines: the text may appear inside another line's value). Blocks
  // that a malformed file nests inside a VALARM leave with the reminder's
  // alarms, so they are not counted.
  auto zoneBlocks = [](std::string_view in) {
    ContentLines lines = splitContentLines(in);
    auto insideAlarm = [&](const ComponentSpan& component) {
      for (int at = component.parent; at >= 0; at = lines.components[static_cast<size_t>(at)].parent) {
        if (nameIs(lines.components[static_cast<size_t>(at)].name, "VALARM")) return true;
      }
      return false;
    };
    return std::count_if(lines.components.begin(), lines.components.end(), [&](const ComponentSpan& component) {
      return nameIs(component.name, "VTIMEZONE") && !insideAlarm(component);
    });
  };
  if (zoneBlocks(updated.value()) == zoneBlocks(text)) zone.clear();
  if (withoutOwnedLines(updated.value(), zone) != withoutOwnedLines(text)) broken("other bytes changed");
  return 0;
}
