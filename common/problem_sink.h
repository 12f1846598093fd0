// Where code names problems that are no failure of its call (a damaged file skipped, a repair): one sink type.
#pragma once

#include <functional>
#include <string>

namespace kivo {

// Receives one line naming a problem, without the program's name or a line
// end. Tests pass one that collects the lines.
using ProblemSink = std::function<void(const std::string& problem)>;

// The tools' sink: standard error, as "<program>: <problem>", in one write
// per line so that the lines of several threads do not interleave.
void toStandardError(const std::string& problem);

}  // namespace kivo
