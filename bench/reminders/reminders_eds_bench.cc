// Times whole kivo-reminders runs on the desktop's Evolution Data Server
// beside the vdir store, in one run, with the same requests: the first sync
// of N reminders into a list that does not exist yet, and the unchanged
// sync of the same N. The set-up a run pays to reach EDS (the source
// registry and the list's client) is timed apart, in this process. Prints
// figures; not a test.
//
//   reminders_eds_bench [--count N] [--reps N] [--first-reps N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/reminders/bench_store.h"
#include "bench/reminders/timed_sync.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/registry_connection.h"
#include "eventstore/eds/testing/private_session.h"
#include "tests/sandbox.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;
using hosttest::Clock;
using hosttest::Sandbox;

struct Backend {
  const char* name;
  std::vector<std::string> environment;  // NAME=value lines the runs get
  std::string settings;
};

void use(Sandbox& sandbox, const Backend& backend) {
  sandbox.writeSettings(backend.settings);
  for (const std::string& line : backend.environment) sandbox.setVariable(line);
  if (backend.settings.empty()) return;
  sandbox.removeVariable("KIVO_STORE");
}

// Every "KivoDek" task list of the session, removed with its tasks.
void removeEdsLists() {
  GError* error = nullptr;
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
  if (!registry) return;
  GList* sources = e_source_registry_list_sources(registry.get(), E_SOURCE_EXTENSION_TASK_LIST);
  for (GList* at = sources; at; at = at->next) {
    auto* source = static_cast<ESource*>(at->data);
    if (std::strcmp(e_source_get_display_name(source), "KivoDek") == 0) e_source_remove_sync(source, nullptr, nullptr);
  }
  g_list_free_full(sources, g_object_unref);
}

double millisecondsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The registry and one client of the "KivoDek" list, as a run opens them.
void timeConnection() {
  const auto begin = Clock::now();
  Result<GObjectPtr<ESourceRegistry>> registry = connectSourceRegistry();
  const double registryMs = millisecondsSince(begin);
  if (!registry.isOk()) {
    std::printf("cannot reach the registry: %s\n", registry.status().message().c_str());
    return;
  }
  GList* sources = e_source_registry_list_sources(registry.value().get(), E_SOURCE_EXTENSION_TASK_LIST);
  double clientMs = -1;
  for (GList* at = sources; at; at = at->next) {
    auto* source = static_cast<ESource*>(at->data);
    if (std::strcmp(e_source_get_display_name(source), "KivoDek") != 0) continue;
    const auto connecting = Clock::now();
    GObjectPtr<EClient> client(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                                                         static_cast<guint32>(-1), nullptr, nullptr));
    if (client) clientMs = millisecondsSince(connecting);
  }
  g_list_free_full(sources, g_object_unref);
  std::printf("EDS connection set-up, in this process: source registry %.1f ms, the list's client %.1f ms\n",
              registryMs, clientMs);
}

struct Figures {
  Summary first;
  Summary unchanged;
  bool ok = true;
};

Figures measure(Sandbox& sandbox, const Backend& backend, int count, int reps, int firstReps) {
  Figures figures;
  use(sandbox, backend);
  const nlohmann::json items = makeItems(count);
  const std::string firstRequest = nlohmann::json{{"items", items}}.dump();
  std::vector<Timing> firsts;
  nlohmann::json map;
  for (int rep = 0; rep < firstReps; ++rep) {
    fs::remove_all(sandbox.storeRoot());
    removeEdsLists();
    Timing run = runTool(sandbox, {KIVO_REMINDERS_BINARY}, &firstRequest);
    if (!finalCounts(run.finalReply, count, 0, 0)) {
      std::printf("%s: the first sync failed: %s\n", backend.name, run.output.substr(0, 300).c_str());
      figures.ok = false;
      return figures;
    }
    map = run.finalReply["map"];
    firsts.push_back(std::move(run));
  }
  figures.first = summarise(std::move(firsts));

  const std::string request = nlohmann::json{{"known", map}, {"items", items}}.dump();
  std::vector<Timing> unchanged;
  for (int rep = 0; rep < reps; ++rep) {
    Timing run = runTool(sandbox, {KIVO_REMINDERS_BINARY}, &request);
    if (!finalCounts(run.finalReply, 0, 0, 0)) {
      std::printf("%s: the unchanged sync changed something: %s\n", backend.name, run.output.substr(0, 300).c_str());
      figures.ok = false;
      return figures;
    }
    unchanged.push_back(std::move(run));
  }
  figures.unchanged = summarise(std::move(unchanged));
  return figures;
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = 5000;
  int reps = 7;
  int firstReps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--first-reps") == 0) firstReps = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--reps N] [--first-reps N]\n", argv[0]);
      return 2;
    }
  }
  Sandbox sandbox;
  std::string error;
  std::unique_ptr<edstest::PrivateSession> session = edstest::PrivateSession::start(sandbox.dir(), error);
  if (!session) {
    std::fprintf(stderr, "the private EDS session did not start: %s\n", error.c_str());
    return 1;
  }
  session->exportToThisProcess();

  const Backend vdir{"vdir", {"KIVO_STORE=" + sandbox.storeRoot().string()}, ""};
  const Backend eds{"EDS", session->environment(), "[store]\nbackend=eds\n"};
  std::printf("== %d reminders, whole runs (map, go, final reply); medians of %d first syncs and %d unchanged ==\n",
              count, firstReps, reps);
  Figures onVdir = measure(sandbox, vdir, count, reps, firstReps);
  Figures onEds = measure(sandbox, eds, count, reps, firstReps);
  if (!onVdir.ok || !onEds.ok) return 1;
  timeConnection();

  std::printf("%-16s %14s %14s %14s %8s\n", "", "vdir median", "EDS median", "EDS min", "EDS/vdir");
  auto row = [](const char* what, const Summary& v, const Summary& e) {
    std::printf("%-16s %14s %14s %14s %7.2fx\n", what, milliseconds(v.median).c_str(), milliseconds(e.median).c_str(),
                milliseconds(e.min).c_str(), e.median / v.median);
  };
  row("first sync", onVdir.first, onEds.first);
  row("unchanged sync", onVdir.unchanged, onEds.unchanged);
  std::printf("CPU of the tool itself (median): first %s vs %s, unchanged %s vs %s\n",
              milliseconds(onVdir.first.cpuMedian).c_str(), milliseconds(onEds.first.cpuMedian).c_str(),
              milliseconds(onVdir.unchanged.cpuMedian).c_str(), milliseconds(onEds.unchanged.cpuMedian).c_str());
  session->stop();
  return 0;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::run(argc, argv); }
