/*
 * Passes each distinct message to the sink once, and calls the sink only after releasing the
 * mutex.
 */
#include "eventstore/vdir/problem_report.h"

namespace kivo {

ProblemReport::ProblemReport(ProblemSink sink) : sink_(sink ? std::move(sink) : ProblemSink(toStandardError)) {}

void ProblemReport::operator()(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (!said_.insert(message).second) return;
  }
  sink_(message);
}

}  // namespace kivo
