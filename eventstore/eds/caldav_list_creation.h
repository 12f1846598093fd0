// New task lists made on a CalDAV server by the tool itself.
#pragma once

#include <string>

#include "eventstore/eds/eds_headers.h"
#include "common/status.h"

namespace kivo {

// Whether lists in this account are made on a CalDAV server by the tool
// itself: a collection of the "webdav" backend (CalDAV and Nextcloud
// accounts), which the Evolution Data Server cannot ask to create a list
// (it refuses, "does not support creating remote resources").
bool isCalDavCollection(ESource* collection);

// Makes a task list titled `title` on the account's server, next to the
// account's other calendars (in the collection's calendar address when it
// has none), with the account's stored password when the desktop keeps
// one, and adds the source that stands for it under the collection, as the
// account's own discovery would add it. Returns the new source's UID. A
// list made on the server whose source the registry then refuses is
// removed from the server again.
Result<std::string> createCalDavTaskList(ESourceRegistry* registry, ESource* collection, const std::string& title);

}  // namespace kivo
