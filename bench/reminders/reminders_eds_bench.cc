// Times whole kivo-reminders runs on the desktop's Evolution Data Server
// beside the vdir store, in one run, with the same requests: the first sync
// of N reminders into a list that does not exist yet, and the unchanged
// sync of the same N. The set-up a run pays to reach EDS (the source
// registry and the list's client) is timed apart, in this process. Prints
// figures; not a test. The tool is started as the host starts it, so an
// EDS run includes its handoff to kivo-reminders-eds.
//
// With --fetch-parts N (0: none) the read of the list is then timed step by
// step in this process, N times.
//
// With --before PATH another build of kivo-reminders is timed on EDS too, in
// the same run, for figures before and after a change at the same load.
//
//   reminders_eds_bench [--count N] [--reps N] [--first-reps N] [--fetch-parts N] [--before PATH]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/reminders/bench_store.h"
#include "bench/reminders/timed_sync.h"
#include "eventstore/access.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_reminders.h"
#include "eventstore/eds/eds_task_client.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/registry_connection.h"
#include "eventstore/eds/task_list_channel.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/ical/libical.h"
#include "eventstore/ical/vtodo.h"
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

// The session's task lists titled "KivoDek".
std::vector<GObjectPtr<ESource>> kivoDekLists(ESourceRegistry* registry) {
  std::vector<GObjectPtr<ESource>> lists;
  GList* sources = e_source_registry_list_sources(registry, E_SOURCE_EXTENSION_TASK_LIST);
  for (GList* at = sources; at; at = at->next) {
    auto* source = static_cast<ESource*>(at->data);
    if (std::strcmp(e_source_get_display_name(source), "KivoDek") == 0) {
      lists.emplace_back(static_cast<ESource*>(g_object_ref(source)));
    }
  }
  g_list_free_full(sources, g_object_unref);
  return lists;
}

// Every "KivoDek" task list of the session, removed with its tasks.
void removeEdsLists() {
  GError* error = nullptr;
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
  if (!registry) return;
  for (const GObjectPtr<ESource>& list : kivoDekLists(registry.get())) e_source_remove_sync(list.get(), nullptr, nullptr);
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
  double clientMs = -1;
  double channelMs = -1;
  for (const GObjectPtr<ESource>& list : kivoDekLists(registry.value().get())) {
    const auto connecting = Clock::now();
    GObjectPtr<EClient> client(e_cal_client_connect_sync(list.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                                                         static_cast<guint32>(-1), nullptr, nullptr));
    if (!client) continue;
    clientMs = millisecondsSince(connecting);
    const auto opening = Clock::now();
    std::string why;
    if (TaskListChannel::open(e_source_get_uid(list.get()), why)) channelMs = millisecondsSince(opening);
  }
  std::printf(
      "EDS connection set-up, in this process: source registry %.1f ms, the list's client %.1f ms, "
      "its channel %.1f ms\n",
      registryMs, clientMs, channelMs);
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Where a run's read of the "KivoDek" list goes, in this process, each step
// timed alone (medians of `reps`): a new client (the service opening the
// list), the service's answer to "#t" with libecal's parse of it, our
// serialisation of each component, freeing the components, libical's parse
// of those texts (what libecal's share of the answer costs), the grouped
// read through libecal, then the list's channel (opening it, its answer to
// "#t", the grouped read through it), the mapping of each series, and the
// store's whole fetch from a new client.
void timeFetchParts(int reps) {
  Result<GObjectPtr<ESourceRegistry>> registry = connectSourceRegistry();
  if (!registry.isOk()) return;
  std::vector<GObjectPtr<ESource>> lists = kivoDekLists(registry.value().get());
  if (lists.empty()) return;
  GObjectPtr<ESource> source = std::move(lists.back());
  const std::string listUid = e_source_get_uid(source.get());

  std::vector<double> connectMs, listMs, serialiseMs, freeMs, reparseMs, readAllMs;
  std::vector<double> channelOpenMs, channelListMs, readChannelMs, listAgainMs, mapMs, fetchMs;
  size_t components = 0;
  for (int rep = 0; rep < reps; ++rep) {
    auto begin = Clock::now();
    GObjectPtr<EClient> client(e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS,
                                                         static_cast<guint32>(-1), nullptr, nullptr));
    if (!client) return;
    connectMs.push_back(millisecondsSince(begin));
    ECalClient* calClient = E_CAL_CLIENT(client.get());

    GSList* found = nullptr;
    begin = Clock::now();
    if (!e_cal_client_get_object_list_sync(calClient, "#t", &found, nullptr, nullptr)) return;
    listMs.push_back(millisecondsSince(begin));
    components = g_slist_length(found);

    std::vector<std::string> texts;
    texts.reserve(components);
    begin = Clock::now();
    for (GSList* item = found; item; item = item->next) {
      auto* native =
          static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(I_CAL_COMPONENT(item->data))));
      char* text = icalcomponent_as_ical_string_r(native);
      texts.emplace_back(text ? text : "");
      free(text);
    }
    serialiseMs.push_back(millisecondsSince(begin));
    begin = Clock::now();
    g_slist_free_full(found, g_object_unref);
    freeMs.push_back(millisecondsSince(begin));

    begin = Clock::now();
    for (const std::string& text : texts) icalcomponent_free(icalcomponent_new_from_string(text.c_str()));
    reparseMs.push_back(millisecondsSince(begin));

    begin = Clock::now();
    std::string why;
    std::unique_ptr<TaskListChannel> channel = TaskListChannel::open(listUid, why);
    channelOpenMs.push_back(millisecondsSince(begin));
    if (!channel) {
      std::printf("no channel: %s\n", why.c_str());
      return;
    }
    begin = Clock::now();
    if (!channel->objectList("#t").isOk()) return;
    channelListMs.push_back(millisecondsSince(begin));

    TaskList throughLibecal(GObjectPtr<EClient>(static_cast<EClient*>(g_object_ref(client.get()))), nullptr);
    begin = Clock::now();
    if (!readAllSeries(throughLibecal).isOk()) return;
    readAllMs.push_back(millisecondsSince(begin));

    TaskList throughChannel(GObjectPtr<EClient>(static_cast<EClient*>(g_object_ref(client.get()))),
                            std::move(channel));
    begin = Clock::now();
    Result<std::vector<TaskSeries>> series = readAllSeries(throughChannel);
    readChannelMs.push_back(millisecondsSince(begin));
    if (!series.isOk()) return;

    {
      GSList* again = nullptr;
      begin = Clock::now();
      e_cal_client_get_object_list_sync(calClient, "#t", &again, nullptr, nullptr);
      listAgainMs.push_back(millisecondsSince(begin));
      g_slist_free_full(again, g_object_unref);
    }
    begin = Clock::now();
    size_t mapped = 0;
    for (const TaskSeries& one : series.value()) {
      std::string calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
      for (const std::string& text : one.texts) calendar += text;
      calendar += "END:VCALENDAR\r\n";
      if (readTodo(calendar)) ++mapped;
    }
    mapMs.push_back(millisecondsSince(begin));
    if (mapped != series.value().size()) std::printf("only %zu of %zu series map\n", mapped, series.value().size());

    EdsReminders store(EdsReminderOptions{});
    store.attach(registry.value().get());
    auto answer = std::make_shared<Handoff<Result<std::vector<ReminderRef>>>>();
    begin = Clock::now();
    store.fetch(listUid, [answer](Result<std::vector<ReminderRef>> read) { answer->deliver(std::move(read)); });
    std::optional<Result<std::vector<ReminderRef>>> read =
        answer->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    fetchMs.push_back(millisecondsSince(begin));
    if (!read || !read->isOk() || read->value().size() != components) std::printf("the store's fetch failed\n");
  }
  std::printf("A read of the list's %zu tasks, in this process (medians of %d):\n", components, reps);
  std::printf("  new client (the service opens the list)      %8.1f ms\n", medianOf(connectMs));
  std::printf("  get_object_list \"#t\" (service + libecal parse) %6.1f ms\n", medianOf(listMs));
  std::printf("    of which libical's parse of the texts, alone %6.1f ms\n", medianOf(reparseMs));
  std::printf("  our serialisation of the components          %8.1f ms\n", medianOf(serialiseMs));
  std::printf("  freeing libecal's components                 %8.1f ms\n", medianOf(freeMs));
  std::printf("  readAllSeries through libecal (the three above, grouped) %5.1f ms\n", medianOf(readAllMs));
  std::printf("  opening the list's channel                   %8.1f ms\n", medianOf(channelOpenMs));
  std::printf("  the channel's GetObjectList \"#t\" (texts)     %8.1f ms\n", medianOf(channelListMs));
  std::printf("  readAllSeries through the channel (grouped)  %8.1f ms\n", medianOf(readChannelMs));
  std::printf("  get_object_list again (its spread)           %8.1f ms\n", medianOf(listAgainMs));
  std::printf("  readTodo of every series, one thread         %8.1f ms\n", medianOf(mapMs));
  std::printf("  the store's fetch, new client included       %8.1f ms\n", medianOf(fetchMs));
}

struct Figures {
  Summary first;
  Summary unchanged;
  bool ok = true;
};

Figures measure(Sandbox& sandbox, const Backend& backend, const std::string& binary, int count, int reps,
                int firstReps) {
  Figures figures;
  use(sandbox, backend);
  const nlohmann::json items = makeItems(count);
  const std::string firstRequest = nlohmann::json{{"items", items}}.dump();
  std::vector<Timing> firsts;
  nlohmann::json map;
  for (int rep = 0; rep < firstReps; ++rep) {
    fs::remove_all(sandbox.storeRoot());
    removeEdsLists();
    Timing run = runTool(sandbox, {binary}, &firstRequest);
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
    Timing run = runTool(sandbox, {binary}, &request);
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
  int fetchParts = 3;
  std::string before;  // another build of kivo-reminders, timed on EDS beside this one
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--first-reps") == 0) firstReps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--fetch-parts") == 0) fetchParts = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--reps N] [--first-reps N] [--fetch-parts N] [--before PATH]\n", argv[0]);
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
  Figures onVdir = measure(sandbox, vdir, KIVO_REMINDERS_BINARY, count, reps, firstReps);
  Figures onEdsBefore;
  if (!before.empty()) onEdsBefore = measure(sandbox, eds, before, count, reps, firstReps);
  Figures onEds = measure(sandbox, eds, KIVO_REMINDERS_BINARY, count, reps, firstReps);
  if (!onVdir.ok || !onEds.ok || !onEdsBefore.ok) return 1;
  timeConnection();
  if (fetchParts > 0) timeFetchParts(fetchParts);

  std::printf("%-16s %14s %14s %14s %8s\n", "", "vdir median", "EDS median", "EDS min", "EDS/vdir");
  auto row = [](const char* what, const Summary& v, const Summary& e) {
    std::printf("%-16s %14s %14s %14s %7.2fx\n", what, milliseconds(v.median).c_str(), milliseconds(e.median).c_str(),
                milliseconds(e.min).c_str(), e.median / v.median);
  };
  if (!before.empty()) {
    row("first, before", onVdir.first, onEdsBefore.first);
    row("unchanged, bef.", onVdir.unchanged, onEdsBefore.unchanged);
    std::printf("CPU of the tool before (median): first %s, unchanged %s\n",
                milliseconds(onEdsBefore.first.cpuMedian).c_str(),
                milliseconds(onEdsBefore.unchanged.cpuMedian).c_str());
  }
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
