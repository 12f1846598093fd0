// The peer programs (todoman, khal) run with configurations of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/tool_session.h"

namespace kivo::hosttest {

// The peers that share a vdir tree with the tools, run the way a user runs
// them but with configurations, caches and homes of their own, so nothing
// of the developer's setup takes part.

// The installed todoman (Debian calls the command "todoman", upstream
// "todo") or khal; "" when there is none.
std::string findTodoman();
std::string findKhal();

// A peer's environment under `dir`: HOME, the XDG config, data and cache
// directories, TZ=`timeZone`, a UTF-8 locale and PATH.
std::vector<std::string> peerEnvironment(const std::filesystem::path& dir, const std::string& timeZone);

// Writes todoman's config.py under `configHome`: every collection of the
// store at `storeRoot`, KivoDek as the default list, dates and times as
// %Y-%m-%d and %H:%M, `extra` lines appended.
void writeTodomanConfig(const std::filesystem::path& configHome, const std::filesystem::path& storeRoot,
                        const std::string& extra = "");

// Writes khal's config under `configHome` and gives its path: every
// collection of the store at `storeRoot` discovered, times and dates as
// above; `timeZone` as local and default zone and `cacheFile` as its SQLite
// cache when given.
std::filesystem::path writeKhalConfig(const std::filesystem::path& configHome, const std::filesystem::path& storeRoot,
                                      const std::optional<std::string>& timeZone = std::nullopt,
                                      const std::optional<std::filesystem::path>& cacheFile = std::nullopt);

// Runs a peer (`argv[0]` a path) with exactly `environment`, no input, and
// collects its output, exit and standard error (kept in `stderrFile`);
// killed when it is still running after `limit`.
ToolRun runPeer(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::filesystem::path& stderrFile, Milliseconds limit = Milliseconds(120000));

// True when the peer exited with status 0.
bool succeeded(const ToolRun& run);

// Failure text for a peer's run: its command's output, exit and errors.
std::string describePeerRun(const ToolRun& run);

}  // namespace kivo::hosttest
