/*
 * Turns the sources of an ESourceRegistry into the store's own calendars, reminder lists and
 * accounts. The list functions share one helper that gathers the enabled sources with a given
 * extension in a fixed order, and then convert them one by one; the default task list is instead
 * asked of the registry directly. Nothing is kept between calls, so a result shows the registry as
 * it was at that moment.
 */
#include "eventstore/eds/eds_sources.h"

#include <algorithm>

#include "eventstore/eds/glib_strings.h"
#include "eventstore/eds/source_mapping.h"

namespace kivo {
namespace {

// Every enabled source with the extension, sorted by display name then UID
// so that runs agree.
std::vector<GObjectPtr<ESource>> enabledWith(ESourceRegistry* registry, const char* extension) {
  std::vector<GObjectPtr<ESource>> sources;
  GList* list = e_source_registry_list_enabled(registry, extension);
  for (GList* item = list; item; item = item->next) sources.emplace_back(E_SOURCE(item->data));
  g_list_free(list);  // the references now belong to `sources`
  // The UID settles equal names: ("Work", "a1") comes before ("Work", "b2"), whatever order the
  // registry gave. Names compare by character code, not by locale, so "Zoo" sorts before "art".
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    return std::pair(stringOrEmpty(e_source_get_display_name(a.get())), stringOrEmpty(e_source_get_uid(a.get()))) <
           std::pair(stringOrEmpty(e_source_get_display_name(b.get())), stringOrEmpty(e_source_get_uid(b.get())));
  });
  return sources;
}

ReminderList listOf(ESource* source) {
  ReminderList list{stringOrEmpty(e_source_get_uid(source)), stringOrEmpty(e_source_get_display_name(source)),
                    std::nullopt};
  // A missing or empty parent leaves the account unset, and taskListAccounts() skips such a list.
  if (const gchar* parent = e_source_get_parent(source); parent && *parent) list.accountIdentifier = parent;
  return list;
}

// The backend that serves an account: its collection's when the parent is
// a collection (online accounts), else the backend of the list itself (the
// built-in parents like "caldav-stub" carry none of their own).
std::string accountBackend(ESourceRegistry* registry, ESource* list, const std::string& parentUid) {
  GObjectPtr<ESource> parent(e_source_registry_ref_source(registry, parentUid.c_str()));
  // The check must come before e_source_get_extension(), which creates a missing extension on
  // demand and would make any parent look like a collection.
  if (parent && e_source_has_extension(parent.get(), E_SOURCE_EXTENSION_COLLECTION)) {
    auto* collection = E_SOURCE_BACKEND(e_source_get_extension(parent.get(), E_SOURCE_EXTENSION_COLLECTION));
    return stringOrEmpty(e_source_backend_get_backend_name(collection));
  }
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(list, E_SOURCE_EXTENSION_TASK_LIST));
  return stringOrEmpty(e_source_backend_get_backend_name(backend));
}

}  // namespace

std::vector<EdsCalendar> enabledCalendars(ESourceRegistry* registry) {
  std::vector<EdsCalendar> calendars;
  // The reference is not const because the loop moves each source out of the temporary vector into
  // its calendar.
  for (GObjectPtr<ESource>& source : enabledWith(registry, E_SOURCE_EXTENSION_CALENDAR)) {
    auto* selectable = E_SOURCE_SELECTABLE(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR));
    // This is a copy the caller must free, or null when no color is set; g_free() accepts both.
    gchar* color = e_source_selectable_dup_color(selectable);
    EdsCalendar calendar{nullptr, stringOrEmpty(e_source_get_uid(source.get())),
                         stringOrEmpty(e_source_get_display_name(source.get())),
                         color ? colorComponentsOf(color) : std::nullopt};
    g_free(color);
    // Moved last, since the UID and the display name above are still read through `source`.
    calendar.source = std::move(source);
    calendars.push_back(std::move(calendar));
  }
  return calendars;
}

std::vector<ReminderList> enabledTaskLists(ESourceRegistry* registry) {
  std::vector<ReminderList> lists;
  for (const GObjectPtr<ESource>& source : enabledWith(registry, E_SOURCE_EXTENSION_TASK_LIST)) {
    lists.push_back(listOf(source.get()));
  }
  return lists;
}

std::vector<Account> taskListAccounts(ESourceRegistry* registry) {
  std::vector<Account> accounts;
  for (const GObjectPtr<ESource>& source : enabledWith(registry, E_SOURCE_EXTENSION_TASK_LIST)) {
    ReminderList list = listOf(source.get());
    if (!list.accountIdentifier) continue;
    const std::string& parent = *list.accountIdentifier;
    // Keeps one account per parent, in the order of the lists: lists with parents p1, p2, p1 give
    // p1, p2. The first list of a parent is the one whose backend may decide the account's type.
    if (std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.identifier == parent; })) {
      continue;
    }
    accounts.push_back(Account{parent, accountTypeOfBackend(parent, accountBackend(registry, source.get(), parent))});
  }
  return accounts;
}

std::optional<ReminderList> defaultTaskList(ESourceRegistry* registry) {
  GObjectPtr<ESource> source(e_source_registry_ref_default_task_list(registry));
  // The registry's default can be a disabled source, which enabledTaskLists() would not show
  // either.
  if (!source || !e_source_get_enabled(source.get()) ||
      !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_TASK_LIST)) {
    return std::nullopt;
  }
  return listOf(source.get());
}

}  // namespace kivo
