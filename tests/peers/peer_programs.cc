/*
 * Locates the peer programs, writes their configurations and runs them as child processes with
 * captured output. A test looks a program up, writes its config under the directory that the
 * environment names as XDG_CONFIG_HOME, calls runPeer, and judges the ToolRun with succeeded or
 * prints it with describePeerRun. Nothing is remembered between calls.
 */
#include "tests/peers/peer_programs.h"

#include <algorithm>
#include <initializer_list>

#include "tests/sandbox.h"

namespace kivo::hosttest {

namespace fs = std::filesystem;

namespace {

std::string findProgram(std::initializer_list<const char*> names) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    for (const char* name : names)
      if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return {};
}

}  // namespace

std::string findTodoman() { return findProgram({"todoman", "todo"}); }

std::string findKhal() { return findProgram({"khal"}); }

std::vector<std::string> peerEnvironment(const fs::path& dir, const std::string& timeZone) {
  return {
      "HOME=" + dir.string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "TZ=" + timeZone,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

void writeTodomanConfig(const fs::path& configHome, const fs::path& storeRoot, const std::string& extra) {
  // The glob matches two levels below the root, account and then collection. `extra` is appended
  // unchanged, so its lines need their own newlines.
  writeFile(configHome / "todoman" / "config.py", "path = \"" + storeRoot.string() +
                                                      "/*/*\"\n"
                                                      "date_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\n"
                                                      "default_list = \"KivoDek\"\n" +
                                                      extra);
}

fs::path writeKhalConfig(const fs::path& configHome, const fs::path& storeRoot,
                         const std::optional<std::string>& timeZone, const std::optional<fs::path>& cacheFile) {
  std::string config = "[calendars]\n[[store]]\npath = " + storeRoot.string() +
                       "/*/*\ntype = discover\n"
                       "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                       "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n";
  // These keys belong to [locale], so they must be added while that is still the last section,
  // before [sqlite] opens.
  if (timeZone) config += "local_timezone = " + *timeZone + "\ndefault_timezone = " + *timeZone + "\n";
  if (cacheFile) config += "[sqlite]\npath = " + cacheFile->string() + "\n";
  const fs::path path = configHome / "khal" / "config";
  writeFile(path, config);
  return path;
}

ToolRun runPeer(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const fs::path& stderrFile, Milliseconds limit) {
  ToolRun run;
  std::error_code ignored;
  fs::remove(stderrFile, ignored);  // this run's errors only
  testing::ChildProcess::Options options;
  options.environment = environment;
  options.stderrFile = stderrFile;
  options.stdinFile = "/dev/null";
  std::unique_ptr<ChildProcess> child = ChildProcess::start(argv, options);
  if (!child) {
    run.errors = "cannot start " + argv.front();
    return run;
  }
  // One deadline covers both reading and waiting: if reading takes 100 of 120 seconds, 20 remain
  // for the exit. Output is drained first, since a child blocked on a full pipe would never exit.
  const auto deadline = Clock::now() + limit;
  run.output = child->readToEnd(limit);
  run.exit = child->wait(std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(deadline - Clock::now())));
  run.errors = readFile(stderrFile);
  return run;
}

// The status means something only for a process that exited, so that is tested first.
bool succeeded(const ToolRun& run) { return run.exit.exited && run.exit.status == 0; }

std::string describePeerRun(const ToolRun& run) {
  // The timeout is asked first, so a peer stopped at its limit is not reported as a plain signal.
  std::string exit = run.exit.timedOut ? "timed out"
                     : run.exit.exited ? "exit status " + std::to_string(run.exit.status)
                                       : "signal " + std::to_string(run.exit.signal);
  return "output:\n" + run.output + "\n" + exit + "\nstandard error:\n" + run.errors;
}

}  // namespace kivo::hosttest
