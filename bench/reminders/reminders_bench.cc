// Times whole runs of kivo-reminders, the way the host starts it, on
// generated vdir stores, and todoman listing the same files.
//
//   reminders_bench [--reps N] [--count N] [--big N] [--first-reps N] [--unmanaged N]
//                   [--binary PATH] [--before PATH] [--keep DIR]
//
// --before PATH times another kivo-reminders (an older build, say) in the
// same unchanged-sync loop, taking turns with this one and todoman, so that
// the ratios of both are measured under the same load.
//
// --keep DIR copies the unchanged-sync store to DIR/store and its request to
// DIR/request.json, for profiling single runs by hand:
//   (cat DIR/request.json; echo go) | KIVO_STORE=DIR/store kivo-reminders

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/reminders/bench_store.h"
#include "bench/reminders/timed_sync.h"
#include "tests/sandbox.h"
#include "tests/store_files.h"
#include "tests/tool_session.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;
using hosttest::Sandbox;

struct Options {
  int reps = 7;
  int count = 5000;
  int big = 20000;
  int firstReps = 3;
  int unmanaged = -1;  // a tenth of `count` unless given
  std::string keep;    // where to keep the unchanged-sync store, if anywhere
  std::string before;  // another kivo-reminders to time beside it, if any
};

// The peak resident set of one more whole run, started through the small
// peak_memory program: a child the bench starts itself would report at
// least the bench's own peak, which survives exec. 0 when the run failed.
long peakMemoryKb(Sandbox& sandbox, const std::string& binary, const std::string& requestLine) {
  const fs::path figure = sandbox.dir() / "peak-memory";
  Timing run = runTool(sandbox, {PEAK_MEMORY_BINARY, figure.string(), binary}, &requestLine);
  if (!run.exitedCleanly) return 0;
  return std::atol(hosttest::readFile(figure).c_str());
}

std::string findTodoman() {
  for (const char* path : {"/usr/bin/todoman", "/usr/bin/todo", "/usr/local/bin/todo"})
    if (fs::exists(path)) return path;
  return {};
}

// The generated store of the unchanged-sync measurement: what the tool
// wrote for `items`, with a share of the files rewritten the way peers
// write them. Gives the number of completed managed reminders.
int rewriteAsPeers(const fs::path& list, const Json& items, const Json& map, int unmanaged) {
  const DueForm forms[] = {DueForm::Floating, DueForm::Utc, DueForm::Zoned, DueForm::DateOnly};
  const Completion completions[] = {Completion::Status, Completion::CompletedDate, Completion::PercentComplete};
  int completed = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    const std::string uid = map[item["key"].get<std::string>()];
    const std::string title = item["title"];
    const double when = item["when"];
    const fs::path file = list / (uid + ".ics");
    if (i % 5 == 0) {
      // Ticked off elsewhere, the due date in any form: reported, not changed.
      hosttest::writeFile(file, peerTodo(uid, title, when, forms[(i / 5) % 4], completions[(i / 20) % 3],
                                         i % 2 ? AlarmForm::None : AlarmForm::Absolute));
      ++completed;
    } else if (i % 10 == 1) {
      // Open, alarm deleted in another client; same title and floating due.
      hosttest::writeFile(file, peerTodo(uid, title, when, DueForm::Floating, Completion::None, AlarmForm::None));
    } else if (i % 10 == 3) {
      // Open, with an alarm relative to the due date.
      hosttest::writeFile(file, peerTodo(uid, title, when, DueForm::Floating, Completion::None, AlarmForm::Relative));
    }
  }
  const DueForm unmanagedForms[] = {DueForm::Floating, DueForm::Utc, DueForm::Zoned, DueForm::DateOnly, DueForm::None};
  const Completion unmanagedCompletions[] = {Completion::None, Completion::Status, Completion::CompletedDate,
                                             Completion::PercentComplete};
  for (int n = 0; n < unmanaged; ++n) {
    const std::string uid = "peer-" + std::to_string(n) + "@example.org";
    hosttest::writeFile(
        list / ("peer-" + std::to_string(n) + ".ics"),
        peerTodo(uid, "Peer todo " + std::to_string(n), 1714550400000.0 + n * 3600000.0, unmanagedForms[n % 5],
                 unmanagedCompletions[(n / 5) % 4], n % 3 ? AlarmForm::None : AlarmForm::Relative));
  }
  return completed;
}

// The bytes of the regular files under `directory`.
std::uintmax_t directorySize(const fs::path& directory) {
  std::uintmax_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(directory, ignored)) {
    if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
  }
  return total;
}

std::string kilobytes(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
  return text;
}

int benchUnchanged(const Options& options, const std::string& binary) {
  std::printf("\n== Unchanged sync: %d managed reminders in KivoDek, request of the same %d items ==\n", options.count,
              options.count);
  Sandbox sandbox;
  const Json items = makeItems(options.count);
  const std::string firstRequest = Json{{"items", items}}.dump();
  Timing first = runTool(sandbox, {binary}, &firstRequest);
  if (!finalCounts(first.finalReply, options.count, 0, 0)) {
    std::printf("first sync failed: %s\n", first.output.c_str());
    return 1;
  }
  const Json map = first.finalReply["map"];
  std::vector<fs::path> lists = hosttest::collectionsTitled(sandbox.storeRoot(), "KivoDek");
  if (lists.size() != 1) {
    std::printf("expected one KivoDek list\n");
    return 1;
  }
  const int completed = rewriteAsPeers(lists[0], items, map, options.unmanaged);
  std::printf(
      "store: %d managed (%d kept as the tool wrote them; %d completed, in the three completion forms with floating,\n"
      "       UTC, zoned and date-only DUE; %d rewritten by a peer without alarm, %d with a relative alarm),\n"
      "       plus %d unmanaged peer todos in the same list (all DUE forms, completed or not)\n",
      options.count, options.count - completed - options.count / 5, completed, options.count / 10, options.count / 10,
      options.unmanaged);

  const std::string request = Json{{"known", map}, {"items", items}}.dump();
  if (!options.keep.empty()) {
    fs::create_directories(options.keep);
    fs::copy(sandbox.storeRoot(), fs::path(options.keep) / "store", fs::copy_options::recursive);
    std::ofstream(fs::path(options.keep) / "request.json") << request << "\n";
  }
  // The first run without the index (its cache directory gone) builds it;
  // the next is answered from it. Both reply the same, byte for byte.
  const fs::path cacheDirectory = sandbox.cacheHome() / "kivo";
  fs::remove_all(cacheDirectory);
  Timing withoutIndex = runTool(sandbox, {binary}, &request);
  Timing warm = runTool(sandbox, {binary}, &request);
  if (!finalCounts(warm.finalReply, 0, 0, 0) || warm.finalReply["done"].size() != static_cast<size_t>(completed)) {
    std::printf("the unchanged sync changed something or missed completions: %s\n", warm.output.substr(0, 300).c_str());
    return 1;
  }
  const bool sameReplies = withoutIndex.output == warm.output;
  std::printf("replies without and with the index: %s (%zu bytes)\n",
              sameReplies ? "equal" : "DIFFERENT", warm.output.size());
  if (!sameReplies) return 1;
  // The tool and todoman take turns, so that load from elsewhere on the
  // machine falls on both alike. Each tool run is checked for writes on its
  // own: every entry's inode, size, mtime and ctime before and after.
  std::string todoman = findTodoman();
  const std::vector<std::string> porcelainArgs = {todoman, "--porcelain", "list", "--status", "ANY"};
  const std::vector<std::string> plainArgs = {todoman, "list", "--status", "ANY"};
  if (!todoman.empty()) {
    hosttest::writeFile(
        sandbox.configHome() / "todoman" / "config.py",
        "path = \"" + sandbox.storeRoot().string() + "/*/*\"\ndate_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\n");
    Timing cold = runTool(sandbox, porcelainArgs, nullptr);
    std::printf("todoman: cache built in %s\n", milliseconds(cold.seconds).c_str());
  }
  std::vector<Timing> toolRuns, beforeRuns, porcelainRuns, plainRuns;
  std::string written;
  for (int r = 0; r < options.reps; ++r) {
    const auto stampsBefore = stampTree(sandbox.storeRoot());
    toolRuns.push_back(runTool(sandbox, {binary}, &request));
    written += hosttest::describeDifference(stampsBefore, stampTree(sandbox.storeRoot()));
    if (!finalCounts(toolRuns.back().finalReply, 0, 0, 0)) std::printf("a repetition changed something\n");
    if (!options.before.empty()) {
      beforeRuns.push_back(runTool(sandbox, {options.before}, &request));
      if (beforeRuns.back().output != warm.output) std::printf("the other binary replied differently\n");
    }
    if (todoman.empty()) continue;
    porcelainRuns.push_back(runTool(sandbox, porcelainArgs, nullptr));
    plainRuns.push_back(runTool(sandbox, plainArgs, nullptr));
  }
  Summary tool = summarise(toolRuns);
  tool.peakKb = peakMemoryKb(sandbox, binary, request);
  Summary before = summarise(beforeRuns);
  if (!beforeRuns.empty()) before.peakKb = peakMemoryKb(sandbox, options.before, request);
  Summary porcelain = summarise(porcelainRuns);
  Summary plain = summarise(plainRuns);
  size_t listed = 0;
  if (!porcelainRuns.empty()) {
    Json listing = Json::parse(porcelainRuns.back().output, nullptr, false);
    listed = listing.is_array() ? listing.size() : 0;
  }

  std::printf("%-44s median %s  min %s  cpu %s  peak RSS %6.1f MB  (%d runs)\n",
              "kivo-reminders, whole run (map, go, final):", milliseconds(tool.median).c_str(),
              milliseconds(tool.min).c_str(), milliseconds(tool.cpuMedian).c_str(), tool.peakKb / 1024.0, options.reps);
  std::printf("  files written or touched by these runs: %s\n",
              written.empty() ? "none (inode, size, mtime and ctime of every entry unchanged)" : "");
  if (!written.empty()) std::printf("%s", written.c_str());
  if (!beforeRuns.empty()) {
    std::printf("%-44s median %s  min %s  cpu %s  peak RSS %6.1f MB  (%d runs)\n", "--before binary, whole run:",
                milliseconds(before.median).c_str(), milliseconds(before.min).c_str(),
                milliseconds(before.cpuMedian).c_str(), before.peakKb / 1024.0, options.reps);
  }
  std::printf("index files: %s for a list of %s\n", kilobytes(directorySize(cacheDirectory)).c_str(),
              kilobytes(directorySize(lists[0])).c_str());
  if (todoman.empty()) {
    std::printf("todoman is not installed: no comparison\n");
    return written.empty() ? 0 : 1;
  }
  std::printf("%-44s median %s  min %s  cpu %s  (%d runs, %zu todos listed)\n",
              "todoman --porcelain list --status ANY:", milliseconds(porcelain.median).c_str(),
              milliseconds(porcelain.min).c_str(), milliseconds(porcelain.cpuMedian).c_str(), options.reps, listed);
  std::printf("%-44s median %s  min %s  cpu %s  (%d runs)\n",
              "todoman list --status ANY:", milliseconds(plain.median).c_str(), milliseconds(plain.min).c_str(),
              milliseconds(plain.cpuMedian).c_str(), options.reps);
  std::printf(
      "todoman --porcelain / kivo-reminders: wall median x%.1f, wall min x%.1f, cpu median x%.1f (goal: x25)\n",
      porcelain.median / tool.median, porcelain.min / tool.min, porcelain.cpuMedian / tool.cpuMedian);
  if (!beforeRuns.empty()) {
    std::printf(
        "todoman --porcelain / --before binary: wall median x%.1f, wall min x%.1f, cpu median x%.1f\n",
        porcelain.median / before.median, porcelain.min / before.min, porcelain.cpuMedian / before.cpuMedian);
  }
  return written.empty() ? 0 : 1;
}

int benchFirstSyncs(const Options& options, const std::string& binary) {
  std::printf("\n== First sync: every item creates a reminder (fresh store each run) ==\n");
  std::vector<std::pair<int, Summary>> results;
  for (int count : {options.count, options.big}) {
    const std::string request = Json{{"items", makeItems(count)}}.dump();
    std::vector<Timing> runs;
    for (int r = 0; r < options.firstReps; ++r) {
      Sandbox sandbox;
      Timing run = runTool(sandbox, {binary}, &request);
      if (!finalCounts(run.finalReply, count, 0, 0)) {
        std::printf("first sync of %d items failed: %s\n", count, run.output.substr(0, 300).c_str());
        return 1;
      }
      runs.push_back(std::move(run));
    }
    Summary summary = summarise(runs);
    Sandbox memorySandbox;
    summary.peakKb = peakMemoryKb(memorySandbox, binary, request);
    std::printf(
        "%6d items: median %s  min %s  cpu %s  per item %6.1f us   peak RSS %7.1f MB  (%.2f KB per item)  (%d runs)\n",
        count, milliseconds(summary.median).c_str(), milliseconds(summary.min).c_str(),
        milliseconds(summary.cpuMedian).c_str(), summary.median / count * 1e6, summary.peakKb / 1024.0,
        double(summary.peakKb) / count, options.firstReps);
    results.emplace_back(count, summary);
  }
  const auto& [small, s] = results[0];
  const auto& [large, l] = results[1];
  std::printf(
      "growth %d -> %d items (x%.1f): wall x%.2f, cpu x%.2f, peak memory x%.2f; marginal cost %.1f us (cpu %.1f us)"
      " and %.2f KB per item\n",
      small, large, double(large) / small, l.median / s.median, l.cpuMedian / s.cpuMedian, double(l.peakKb) / s.peakKb,
      (l.median - s.median) / (large - small) * 1e6, (l.cpuMedian - s.cpuMedian) / (large - small) * 1e6,
      double(l.peakKb - s.peakKb) / (large - small));
  return 0;
}

int benchEmpty(const Options& options, const std::string& binary) {
  std::printf("\n== Empty request {} ==\n");
  const std::string request = "{}";
  std::vector<Timing> fresh, existing;
  for (int r = 0; r < options.reps; ++r) {
    Sandbox sandbox;
    fresh.push_back(runTool(sandbox, {binary}, &request));
  }
  Sandbox sandbox;
  runTool(sandbox, {binary}, &request);
  for (int r = 0; r < options.reps; ++r) existing.push_back(runTool(sandbox, {binary}, &request));
  for (const auto& runs : {fresh, existing})
    for (const Timing& run : runs)
      if (!finalCounts(run.finalReply, 0, 0, 0)) std::printf("an empty sync failed: %s\n", run.output.c_str());
  Summary f = summarise(fresh), e = summarise(existing);
  std::printf("%-44s median %s  min %s  cpu %s  (%d runs)\n",
              "no store yet (creates it and the list):", milliseconds(f.median).c_str(), milliseconds(f.min).c_str(),
              milliseconds(f.cpuMedian).c_str(), options.reps);
  std::printf("%-44s median %s  min %s  cpu %s  (%d runs)\n",
              "existing store, empty list:", milliseconds(e.median).c_str(), milliseconds(e.min).c_str(),
              milliseconds(e.cpuMedian).c_str(), options.reps);
  return 0;
}

int run(int argc, char** argv) {
  Options options;
  std::string binary = KIVO_REMINDERS_BINARY;
  const char* usage = "usage: %s [--reps N] [--count N] [--big N] [--first-reps N] [--unmanaged N] [--binary PATH] [--before PATH] [--keep DIR]\n";
  if (argc % 2 == 0) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (name == "--reps")
      options.reps = value;
    else if (name == "--count")
      options.count = value;
    else if (name == "--big")
      options.big = value;
    else if (name == "--first-reps")
      options.firstReps = value;
    else if (name == "--unmanaged")
      options.unmanaged = value;
    else if (name == "--binary")
      binary = argv[i + 1];
    else if (name == "--before")
      options.before = argv[i + 1];
    else if (name == "--keep")
      options.keep = argv[i + 1];
    else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (options.reps < 1 || options.firstReps < 1 || options.count < 1 || options.big < 1) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  if (options.unmanaged < 0) options.unmanaged = options.count / 10;
  // Generated due times are written for the zone the children run in.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf(
      "kivo-reminders: %s\n%ld CPUs online, load average %s\n"
      "times are wall clock from spawn to exit; cpu is the child's user + system time\n",
      binary.c_str(), sysconf(_SC_NPROCESSORS_ONLN), load.c_str());
  std::fflush(stdout);
  int failed = benchUnchanged(options, binary);
  std::fflush(stdout);
  failed |= benchFirstSyncs(options, binary);
  std::fflush(stdout);
  failed |= benchEmpty(options, binary);
  return failed;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::run(argc, argv); }
