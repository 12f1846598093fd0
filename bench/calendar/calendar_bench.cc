// Times whole runs of kivo-calendar, the way the host starts it, on a
// generated vdir store (without its span cache, the first run, and with
// it built), against khal listing the same window (with its
// cache built, and without: the cache file deleted before each run), and
// against reading and parsing the same files with libical alone, in one
// process: the floor under any reader of these files. Prints figures; not a
// test.
//
//   calendar_bench [--events N] [--reps N] [--cold-reps N] [--seed N] [--keep DIR] [--before PATH]
//   calendar_bench --libical-floor STORE   (the floor's own run; prints seconds and KB)
//
// --keep DIR generates the store into DIR (kept) for profiling by hand:
//   KIVO_STORE=DIR kivo-calendar 2027-05-01T00:00:00+02:00 2027-06-01T00:00:00+02:00
// --before PATH times another kivo-calendar (an older build, say) the same
// way in the same run, so that both are compared with khal under one load.

#include <libical/ical.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/calendar_khal.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "common/testing/child_process.h"
#include "tests/sandbox.h"
#include "bench/calendar/timed_run.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;
using hosttest::Clock;

struct Options {
  int events = 10000;
  int reps = 7;
  int coldReps = 3;
  unsigned seed = 2027;
  std::string keep;
  std::string before;  // another kivo-calendar to time beside it, if any
};

using Window = hosttest::KhalWindow;


// The peak resident set of one more run, started through peak_memory: a
// child of this (larger) process would report at least this process's
// peak, which survives exec. 0 when the run failed.
long peakKb(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& scratch) {
  const fs::path figure = scratch / "peak-memory";
  std::vector<std::string> wrapped = {PEAK_MEMORY_BINARY, figure.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  TimedRun run = timeRun(wrapped, env, scratch / "peak-stderr.txt");
  if (!run.ok) return 0;
  return std::atol(hosttest::readFile(figure).c_str());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
  double median = 0;
  double min = 0;
  double cpuMedian = 0;
  long peakKb = 0;
  int runs = 0;
};

Summary summarise(const std::vector<TimedRun>& runs, long peak) {
  Summary summary;
  std::vector<double> wall, cpu;
  for (const TimedRun& run : runs) {
    wall.push_back(run.seconds);
    cpu.push_back(run.cpuSeconds);
  }
  summary.median = median(wall);
  summary.min = wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end());
  summary.cpuMedian = median(cpu);
  summary.peakKb = peak;
  summary.runs = static_cast<int>(runs.size());
  return summary;
}

// A peak of 0 is one not measured.
void print(const std::string& what, const Summary& summary, const std::string& note) {
  char peak[32] = "      -   ";
  if (summary.peakKb > 0) std::snprintf(peak, sizeof peak, "%7.1f MB", summary.peakKb / 1024.0);
  std::printf("  %-34s median %9.1f ms  min %9.1f ms  cpu %9.1f ms  peak RSS %s  (%d runs%s)\n", what.c_str(),
              summary.median * 1000, summary.min * 1000, summary.cpuMedian * 1000, peak, summary.runs, note.c_str());
}

// The events khal listed: its distinct lines (it prints a multi-day event on
// each of its days).
size_t khalEventCount(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return static_cast<size_t>(std::unique(lines.begin(), lines.end()) - lines.begin());
}

// The floor: every item file of the store read and parsed by libical, one
// string per file, in this process. Prints "seconds files peak-KB".
int libicalFloor(const fs::path& root) {
  const auto begin = Clock::now();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ics") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    icalcomponent* parsed = icalparser_parse_string(text.str().c_str());
    if (parsed) icalcomponent_free(parsed);
    ++files;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %d %ld\n", seconds, files, usage.ru_maxrss);
  return 0;
}

int run(int argc, char** argv) {
  // A figure is printed as soon as it is known, also into a file or pipe:
  // the khal runs of a large store take many minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  const char* usage =
      "usage: %s [--events N] [--reps N] [--cold-reps N] [--seed N] [--keep DIR] [--before PATH]\n"
      "       %s --libical-floor STORE\n";
  if (argc == 3 && std::strcmp(argv[1], "--libical-floor") == 0) return libicalFloor(argv[2]);
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, usage, argv[0], argv[0]);
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--events") options.events = std::atoi(value.c_str());
    else if (flag == "--reps") options.reps = std::atoi(value.c_str());
    else if (flag == "--cold-reps") options.coldReps = std::atoi(value.c_str());
    else if (flag == "--seed") options.seed = static_cast<unsigned>(std::atol(value.c_str()));
    else if (flag == "--keep") options.keep = value;
    else if (flag == "--before") options.before = value;
    else {
      std::fprintf(stderr, usage, argv[0], argv[0]);
      return 2;
    }
  }

  hosttest::Sandbox sandbox;
  const fs::path root = options.keep.empty() ? sandbox.storeRoot() : fs::path(options.keep);
  const fs::path scratch = sandbox.dir();
  std::printf("Generating %d events in 3 calendars (seed %u) under %s\n", options.events, options.seed,
              root.c_str());
  hosttest::GeneratedStore store = hosttest::generateCalendarStore(root, options.events, options.seed);
  // The tool remembers only files that have not changed for two seconds
  // when its run starts; the first window's runs would otherwise find the
  // whole store too fresh to cache and time it as uncached throughout.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  int recurring = 0;
  for (const hosttest::GeneratedEvent& event : store.events) recurring += event.recurring;
  std::printf("  %d recurring (%.1f%%)\n", recurring, 100.0 * recurring / std::max(1, options.events));

  std::vector<std::string> toolEnv = sandbox.environment();
  // kivo-calendar's span cache.
  const fs::path toolCache = sandbox.cacheHome() / "kivo";
  for (std::string& entry : toolEnv)
    if (entry.starts_with("KIVO_STORE=")) entry = "KIVO_STORE=" + root.string();

  const std::string khalBinary = hosttest::Khal::installed();
  std::optional<hosttest::Khal> khal;
  if (!khalBinary.empty()) khal.emplace(scratch / "khal", store, "Europe/Berlin");
  else std::printf("khal is not installed: no comparison with khal\n");

  // The floor, once: it does not depend on the window.
  {
    std::vector<std::string> floorArgv = {fs::canonical("/proc/self/exe").string(), "--libical-floor", root.string()};
    std::vector<double> seconds, inProcess;
    long peak = 0;
    size_t files = 0;
    for (int rep = 0; rep < options.reps; ++rep) {
      TimedRun run = timeRun(floorArgv, toolEnv, scratch / "floor-stderr.txt");
      double parseSeconds = 0;
      long kb = 0;
      std::sscanf(run.output.c_str(), "%lf %zu %ld", &parseSeconds, &files, &kb);
      seconds.push_back(run.seconds);
      inProcess.push_back(parseSeconds);
      peak = std::max(peak, kb);
    }
    std::printf("\n== libical alone: read and parse every file (%zu files), in one process ==\n", files);
    std::printf("  %-34s median %9.1f ms  (whole process: %.1f ms)  peak RSS %7.1f MB  (%d runs)\n",
                "icalparser_parse_string per file", median(inProcess) * 1000, median(seconds) * 1000, peak / 1024.0,
                options.reps);
  }

  const Window windows[] = {
      {"one month (May 2027)", "2027-05-01T00:00:00+02:00", "2027-06-01T00:00:00+02:00", "2027-05-01 00:00",
       "2027-06-01 00:00"},
      {"one week (3 to 10 May 2027)", "2027-05-03T00:00:00+02:00", "2027-05-10T00:00:00+02:00", "2027-05-03 00:00",
       "2027-05-10 00:00"},
      {"four years (2026 to 2029)", "2026-01-01T00:00:00+01:00", "2030-01-01T00:00:00+01:00", "2026-01-01 00:00",
       "2030-01-01 00:00"},
  };
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("\nload average %s\n", load.c_str());
  for (const Window& window : windows) {
    std::printf("\n== %s ==\n", window.name);
    char note[96];
    auto toolNote = [&](const std::vector<TimedRun>& runs) {
      const std::string& reply = runs.back().output;
      nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
      size_t events = parsed.is_object() && parsed.contains("events") ? parsed["events"].size() : 0;
      std::snprintf(note, sizeof note, ", %zu events, reply %.1f KB", events, reply.size() / 1024.0);
      return std::string(note);
    };
    // Each binary: without a cache (the first run after the cache
    // directory is gone reads every file and writes the cache), then with
    // the cache that run built. The replies are the same, byte for byte.
    struct Figures {
      Summary first, cached;
    };
    auto timeBinary = [&](const std::string& binary, const std::string& label) {
      const std::vector<std::string> toolArgv = {binary, window.start, window.end};
      std::vector<TimedRun> firstRuns;
      for (int rep = 0; rep < std::max(1, options.coldReps); ++rep) {
        fs::remove_all(toolCache);
        firstRuns.push_back(timeRun(toolArgv, toolEnv, scratch / "tool-stderr.txt"));
      }
      fs::remove_all(toolCache);
      long firstPeak = peakKb(toolArgv, toolEnv, scratch);
      Figures figures{summarise(firstRuns, firstPeak), {}};
      print(label + ", no cache", figures.first, toolNote(firstRuns));
      // The second run knows the spans: it reads the files the window needs
      // and indexes them; the runs after it are the warm ones.
      std::vector<TimedRun> secondRun = {timeRun(toolArgv, toolEnv, scratch / "tool-stderr.txt")};
      print(label + ", second run", summarise(secondRun, 0), toolNote(secondRun));
      std::vector<TimedRun> toolRuns;
      for (int rep = 0; rep < options.reps; ++rep) toolRuns.push_back(timeRun(toolArgv, toolEnv, scratch / "tool-stderr.txt"));
      figures.cached = summarise(toolRuns, peakKb(toolArgv, toolEnv, scratch));
      print(label + ", cache built", figures.cached, toolNote(toolRuns));
      bool same = secondRun.front().output == firstRuns.front().output &&
                  std::all_of(toolRuns.begin(), toolRuns.end(),
                              [&](const TimedRun& run) { return run.output == firstRuns.front().output; });
      std::printf("  replies without and with the cache: %s\n", same ? "equal" : "DIFFERENT");
      return figures;
    };
    Figures tool = timeBinary(KIVO_CALENDAR_BINARY, "kivo-calendar");
    std::uintmax_t cacheBytes = 0, storeBytes = 0;
    for (const fs::path& directory : {toolCache, root}) {
      std::error_code ignored;
      for (const auto& entry : fs::recursive_directory_iterator(directory, ignored)) {
        if (entry.is_regular_file(ignored)) (directory == root ? storeBytes : cacheBytes) += entry.file_size(ignored);
      }
    }
    std::printf("  cache files %.1f KB for a store of %.1f KB\n", cacheBytes / 1024.0, storeBytes / 1024.0);
    std::optional<Figures> before;
    if (!options.before.empty()) before = timeBinary(options.before, "--before binary");
    if (!khal) continue;

    const std::vector<std::string> khalArgv = khal->listCommand(window.khalStart, window.khalEnd);
    const std::vector<std::string> khalEnv = khal->environment();
    // Without a cache: khal reads and expands every file, then lists.
    std::vector<TimedRun> coldRuns;
    for (int rep = 0; rep < options.coldReps; ++rep) {
      fs::remove(khal->cacheFile());
      coldRuns.push_back(timeRun(khalArgv, khalEnv, scratch / "khal-stderr.txt"));
    }
    fs::remove(khal->cacheFile());
    long coldPeak = peakKb(khalArgv, khalEnv, scratch);
    std::snprintf(note, sizeof note, ", %zu events", khalEventCount(coldRuns.empty() ? "" : coldRuns.back().output));
    print("khal list, no cache", summarise(coldRuns, coldPeak), note);
    // With the cache that the run above built.
    std::vector<TimedRun> warmRuns;
    for (int rep = 0; rep < options.reps; ++rep) warmRuns.push_back(timeRun(khalArgv, khalEnv, scratch / "khal-stderr.txt"));
    std::snprintf(note, sizeof note, ", %zu events", khalEventCount(warmRuns.empty() ? "" : warmRuns.back().output));
    Summary khalCached = summarise(warmRuns, peakKb(khalArgv, khalEnv, scratch));
    print("khal list, cache built", khalCached, note);
    auto ratios = [&](const char* label, const Figures& figures) {
      std::printf("  khal cached / %s: cache built x%.1f (goal x20), no cache x%.1f (goal x3, the week)\n", label,
                  khalCached.median / figures.cached.median, khalCached.median / figures.first.median);
    };
    ratios("kivo-calendar", tool);
    if (before) ratios("--before binary", *before);
  }
  std::printf(
      "\nWall times are whole runs from start to exit, medians of the runs; peak RSS from a run of its own.\n"
      "Event counts differ where khal cannot read a file: Evolution's VTIMEZONEs, EXDATE;VALUE=DATE on\n"
      "rules of date-times (see tests/calendar_peer_test.cc).\n");
  return 0;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::run(argc, argv); }
