// Another libecal application reading a test's task lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace kivo::edstest {

// Another application reading task lists from the Evolution Data Server: a
// Python script over libecal's GObject introspection (Debian's python3,
// python3-gi, gir1.2-ecal-2.0), run on a test's private session, whose
// lines are parsed here. It sees what any libecal client sees.

struct PeerDue {
  std::string value;                // "20261218T090000", "20261218T080000Z" or "20261218"
  std::optional<std::string> tzid;  // the TZID parameter
  bool date = false;                // a date without a time
};

struct PeerAlarm {
  std::string trigger;                 // "-PT15M" or "20261218T080000Z"
  std::optional<std::string> related;  // the RELATED parameter ("START", "END")
  std::optional<std::string> action;   // "DISPLAY", ...
};

struct PeerTask {
  std::string uid;
  std::string summary;
  std::optional<std::string> recurrenceId;  // for a recurring task's detached instance
  std::optional<PeerDue> due;
  std::optional<std::string> completed;  // the COMPLETED time as written
  std::optional<std::string> status;     // "NEEDS-ACTION", "COMPLETED", ...
  std::vector<PeerAlarm> alarms;
};

// The tasks the peer read (sorted by uid, then recurrence id), or why it
// could not read them: its standard error and exit, or a line it printed
// that is not a task.
struct PeerReading {
  std::vector<PeerTask> tasks;
  std::string error;  // empty when the peer read the list
  bool ok() const { return error.empty(); }
};

// Why the peer cannot run on this machine (the interpreter or a typelib is
// missing), or empty when it can.
std::string edsPeerUnavailable();

// Runs the peer on the session that `sessionEnvironment` (the NAME=value
// lines of PrivateSession::environment()) points at, for the one enabled
// task list titled `listTitle`. None or several lists of that title is an
// error. The peer is killed after `limit`.
PeerReading readTasksAsPeer(const std::vector<std::string>& sessionEnvironment, const std::string& listTitle,
                            testing::Seconds limit = testing::Seconds(60));

// The zone's name without the prefix that libical gives its built-in
// definitions ("/freeassociation.sourceforge.net/Europe/Berlin" is
// "Europe/Berlin"); empty for a time without a zone.
std::string zoneName(const PeerDue& due);

// The task with this uid (the master, not a detached instance), if read.
const PeerTask* findTask(const PeerReading& reading, const std::string& uid);

}  // namespace kivo::edstest
