// Undoing an EDS commit that did not finish, from its undo record.
#pragma once

#include <functional>
#include <string>

#include "common/problem_sink.h"
#include "eventstore/eds/eds_commit_record.h"
#include "eventstore/eds/eds_task_client.h"

namespace kivo {

// Brings the list back to where it stood before the recorded commit, step
// by step, each after a look at the task as it is now: a task the commit
// never reached, or that is already back, is left alone; one as the commit
// wrote it is put back (a created one removed, a changed one given its old
// text, a removed one created again); one that another program changed
// since is kept as it is and named through `report`, since it holds
// someone's later work. Idempotent: cut short, it is simply run again.
Status undoCommit(TaskList& list, const CommitUndoRecord& record, const ProblemSink& report);

// Called after the undo record is in place and after every write to the
// service. For the crash tests only: with KIVO_TEST_EDS_EXIT_AT=N in the
// environment, the process ends at once (_exit, status 75) at the Nth call
// of the run, as a killed tool would.
void commitCrashPoint();

}  // namespace kivo
