#include "reminders/sync.h"

#include <cstdio>

#include "eventstore/access.h"
#include "reminders/index.h"
#include "reminders/list_resolution.h"
#include "reminders/reconcile.h"
#include "reminders/replies.h"
#include "reminders/request.h"

namespace kivo {
namespace {

// One line on standard error.
void notice(const std::string& text) { std::fprintf(stderr, "kivo-reminders: %s\n", text.c_str()); }

// Writes the error reply that ends the run.
SyncEnd endWith(int output, std::string_view error, SyncEnd end) {
  emit(output, errorReply(error));
  return end;
}

// After the map reply: commit on "go" and reply, or end without a word.
SyncEnd closeRun(EventStore& store, LineReader& input, int output, const Reconciliation& result) {
  say(output, mapReply(result.outMap));
  std::optional<std::string> confirmation = input.readLine();
  // Without "go" the staged changes are dropped with the store.
  if (!confirmation || *confirmation != "go") return SyncEnd::NotConfirmed;
  Status committed = store.commit();
  if (!committed.isOk()) {
    notice(commitFailureNotice(committed));
    return endWith(output, kCommitFailed, SyncEnd::CommitFailed);
  }
  emit(output, finalReply(result));
  return SyncEnd::Committed;
}

}  // namespace

SyncEnd runSync(EventStore& store, const LocalTime& localTime, LineReader& input, int output,
                const SyncLimits& limits) {
  std::optional<SyncRequest> request;
  // The line goes as soon as it is read: what the run builds next reuses
  // its memory instead of touching new pages.
  if (std::optional<std::string> line = input.readLine()) request = parseRequest(*line);
  if (!request) return endWith(output, kBadInput, SyncEnd::BadInput);

  switch (awaitAccess(store, EntityType::Reminder, limits.access)) {
    case AccessOutcome::TimedOut:
      return endWith(output, kAccessTimedOut, SyncEnd::AccessTimedOut);
    case AccessOutcome::Denied:
      return endWith(output, kAccessDenied, SyncEnd::AccessDenied);
    case AccessOutcome::Granted:
      break;
  }

  std::optional<ReminderList> kivodek = kivodekList(store);
  if (!kivodek) return endWith(output, kNoList, SyncEnd::NoList);

  Result<std::vector<ReminderRef>> existing = fetchWithin(store, *kivodek, limits.fetch);
  if (!existing.isOk()) {
    notice(fetchFailureNotice(existing.status()));
    return endWith(output, kFetchTimedOut, SyncEnd::FetchTimedOut);
  }

  for (const std::string& text : unreadableZoneNotices(existing.value(), localTime)) notice(text);
  ManagedReminders mine = indexManagedReminders(existing.value(), request->known, store);
  Reconciliation result = reconcile(store, localTime, *kivodek, request->retire, request->items, mine);
  for (const std::string& text : result.notices) notice(text);
  return closeRun(store, input, output, result);
}

}  // namespace kivo
