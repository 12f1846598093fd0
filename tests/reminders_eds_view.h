#pragma once

// The reminders store on the desktop's Evolution Data Server as the
// end-to-end scenarios see it.

#include <memory>
#include <string>

#include "tests/reminders_store_view.h"

namespace kivo::hosttest {

// Starts a private EDS session in the sandbox's XDG directories and points
// the tool at it; null with `error` set when the session does not start.
std::unique_ptr<ReminderStoreView> openEdsView(Sandbox& sandbox, std::string& error);

}  // namespace kivo::hosttest
