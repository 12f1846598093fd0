// Times kivo-calendar on the desktop's Evolution Data Server beside the
// vdir tree, in one run, on the same generated events: whole runs of the
// tool for a month, a week and four years. The set-up a run pays to reach
// EDS (the source registry and one client per calendar) is timed apart, in
// this process, and so is the first run after EDS starts, which also loads
// the calendars into the service. Last, where a month query's time goes:
// the service's own searches measured alone (the floor for any client),
// and the whole query in this process. Prints figures; not a test. The
// tool is started as the host starts it, so an EDS run includes its handoff
// to kivo-calendar-eds.
//
//   calendar_eds_bench [--events N] [--reps N] [--seed N]

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"
#include "eventstore/eds/eds_event_query.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_sources.h"
#include "eventstore/eds/registry_connection.h"
#include "eventstore/eds/source_mapping.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "tests/sandbox.h"
#include "bench/calendar/timed_run.h"

namespace kivo::bench {
namespace {

namespace fs = std::filesystem;
using hosttest::Clock;


double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

size_t eventCount(const std::string& reply) {
  nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  return parsed.is_object() && parsed.contains("events") ? parsed["events"].size() : 0;
}

struct Timed {
  double medianMs = 0;
  double minMs = 0;
  size_t events = 0;
};

Timed timeRuns(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& errors,
               int reps) {
  std::vector<double> seconds;
  Timed timed;
  for (int rep = 0; rep < reps; ++rep) {
    TimedRun run = timeRun(argv, env, errors);
    seconds.push_back(run.seconds);
    timed.events = eventCount(run.output);
  }
  timed.medianMs = median(seconds) * 1000;
  timed.minMs = seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()) * 1000;
  return timed;
}


// An instant from a UTC date and time.
Instant utcInstant(int y, unsigned m, unsigned d, int hour) {
  using namespace std::chrono;
  return Instant(sys_days(year(y) / month(m) / day(d)) + hours(hour));
}

// Where a month query's time goes, in this process: EDS's own search for
// each calendar (the floor no client code can go below), the same search
// without the client turning the reply into components (estimated by
// parsing the returned components' text again), and the whole query with
// the project's expansion.
void probeMonthQuery(int reps) {
  const Instant start = utcInstant(2027, 4, 30, 22), end = utcInstant(2027, 5, 31, 22);
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
  if (!registry) return;
  std::vector<EdsCalendar> calendars = enabledCalendars(registry.get());
  std::vector<GObjectPtr<EClient>> clients;
  for (const EdsCalendar& calendar : calendars) {
    clients.emplace_back(e_cal_client_connect_sync(calendar.source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                   static_cast<guint32>(-1), nullptr, nullptr));
    if (!clients.back()) return;
  }
  struct Search {
    const char* name;
    std::string expression;
  } searches[] = {
      {"window or every series", "(or " + widenedTimeRangeQuery(start, end) + " " + everySeriesQuery() + ")"},
      {"window only", widenedTimeRangeQuery(start, end)},
      {"every series only", everySeriesQuery()},
      {"window, outside any series", widenedTimeRangeQuery(start, end, true)},
  };
  std::printf("\n== where a month query's time goes (in this process, %zu calendars, medians of %d) ==\n",
              calendars.size(), reps);
  for (const Search& search : searches) {
    std::vector<double> listMs, parseMs;
    size_t found = 0;
    for (int rep = 0; rep < reps; ++rep) {
      double listed = 0, parsed = 0;
      found = 0;
      for (GObjectPtr<EClient>& client : clients) {
        GSList* components = nullptr;
        auto begin = Clock::now();
        e_cal_client_get_object_list_sync(E_CAL_CLIENT(client.get()), search.expression.c_str(), &components, nullptr,
                                          nullptr);
        listed += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        std::vector<std::string> texts;
        for (GSList* item = components; item; item = item->next) {
          gchar* text = i_cal_component_as_ical_string(I_CAL_COMPONENT(item->data));
          texts.emplace_back(text);
          g_free(text);
          ++found;
        }
        g_slist_free_full(components, g_object_unref);
        begin = Clock::now();
        for (const std::string& text : texts) {
          ICalComponent* again = i_cal_component_new_from_string(text.c_str());
          if (again) g_object_unref(again);
        }
        parsed += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      }
      listMs.push_back(listed);
      parseMs.push_back(parsed);
    }
    std::printf("  search \"%s\": %zu components, %.1f ms, of which parsing them in the client about %.1f ms\n",
                search.name, found, median(listMs), median(parseMs));
  }
  // In the runs' zone, so that it finds what they find.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::unique_ptr<LocalTime> local = systemLocalTime();
  ICalTimezone* zone = i_cal_timezone_get_builtin_timezone("Europe/Berlin");
  std::vector<double> queryMs;
  size_t occurrences = 0;
  for (int rep = 0; rep < reps; ++rep) {
    EdsEventQueryContext context{registry.get(), local.get(), zone, [](const std::string&) {}};
    auto begin = Clock::now();
    occurrences = queryEdsEvents(context, start, end).size();
    queryMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::printf("  the whole query (connecting each calendar, searching, expanding): %.1f ms, %zu occurrences\n",
              median(queryMs), occurrences);
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int events = 10000;
  int reps = 7;
  unsigned seed = 2027;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--events N] [--reps N] [--seed N]\n", argv[0]);
      return 2;
    }
  }

  hosttest::Sandbox sandbox;
  std::printf("Generating %d events in 3 calendars (seed %u)\n", events, seed);
  hosttest::GeneratedStore store = hosttest::generateCalendarStore(sandbox.storeRoot(), events, seed);

  std::string error;
  std::unique_ptr<edstest::PrivateSession> session = edstest::PrivateSession::start(sandbox.dir(), error);
  if (!session) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  session->exportToThisProcess();
  const std::vector<std::string> vdirEnv = sandbox.environment();
  sandbox.writeSettings("[store]\nbackend=eds\n");
  sandbox.removeVariable("KIVO_STORE");
  for (const std::string& line : session->environment()) sandbox.setVariable(line);
  const std::vector<std::string> edsEnv = sandbox.environment();

  // Import, as another application would: not part of any run.
  auto begin = Clock::now();
  {
    GError* failure = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &failure);
    if (!registry) {
      std::fprintf(stderr, "no registry: %s\n", failure ? failure->message : "");
      return 1;
    }
    for (const hosttest::GeneratedCalendar& calendar : store.calendars) {
      std::string uid =
          edstest::createLocalSource(registry, E_SOURCE_EXTENSION_CALENDAR, calendar.title, calendar.color, error);
      std::vector<std::string> texts;
      for (const fs::directory_entry& file :
           fs::directory_iterator(sandbox.storeRoot() / calendar.account / calendar.directory)) {
        if (file.path().extension() == ".ics") texts.push_back(hosttest::readFile(file.path()));
      }
      if (uid.empty() || !edstest::importCalendarTexts(registry, uid, texts, error)) {
        std::fprintf(stderr, "import failed: %s\n", error.c_str());
        return 1;
      }
    }
    g_object_unref(registry);
  }
  std::printf("  imported into EDS in %.1f s (not part of any figure)\n",
              std::chrono::duration<double>(Clock::now() - begin).count());

  const fs::path errors = sandbox.dir() / "stderr.txt";
  const std::vector<std::string> month = {KIVO_CALENDAR_BINARY, "2027-05-01T00:00:00+02:00", "2027-06-01T00:00:00+02:00"};
  {
    TimedRun first = timeRun(month, edsEnv, errors);
    std::printf("  first EDS run after the service started (loads the calendars): %.1f ms\n", first.seconds * 1000);
  }

  // What each EDS run pays before it reads: the registry and one client per
  // enabled calendar, timed in this process.
  {
    std::vector<double> registryMs, clientsMs;
    for (int rep = 0; rep < reps; ++rep) {
      auto start = Clock::now();
      Result<GObjectPtr<ESourceRegistry>> registry = connectSourceRegistry();
      auto connected = Clock::now();
      if (!registry.isOk()) {
        std::fprintf(stderr, "%s\n", registry.status().message().c_str());
        return 1;
      }
      GList* sources = e_source_registry_list_enabled(registry.value().get(), E_SOURCE_EXTENSION_CALENDAR);
      for (GList* item = sources; item; item = item->next) {
        EClient* client = e_cal_client_connect_sync(E_SOURCE(item->data), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                    static_cast<guint32>(-1), nullptr, nullptr);
        if (client) g_object_unref(client);
      }
      g_list_free_full(sources, g_object_unref);
      registryMs.push_back(std::chrono::duration<double, std::milli>(connected - start).count());
      clientsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - connected).count());
    }
    std::printf("  connection set-up per run: registry %.1f ms, clients of every enabled calendar %.1f ms (medians)\n",
                median(registryMs), median(clientsMs));
  }

  struct Window {
    const char* name;
    const char* start;
    const char* end;
  } windows[] = {
      {"one month (May 2027)", "2027-05-01T00:00:00+02:00", "2027-06-01T00:00:00+02:00"},
      {"one week (3 to 10 May 2027)", "2027-05-03T00:00:00+02:00", "2027-05-10T00:00:00+02:00"},
      {"four years (2026 to 2029)", "2026-01-01T00:00:00+01:00", "2030-01-01T00:00:00+01:00"},
      // Reads no calendar: what a run costs before and after its query.
      {"an empty window (a run's fixed cost)", "2027-05-01T00:00:00+02:00", "2027-05-01T00:00:00+02:00"},
  };
  for (const Window& window : windows) {
    const std::vector<std::string> args = {KIVO_CALENDAR_BINARY, window.start, window.end};
    Timed onVdir = timeRuns(args, vdirEnv, errors, reps);
    Timed onEds = timeRuns(args, edsEnv, errors, reps);
    std::printf("\n== %s ==\n", window.name);
    std::printf("  %-12s median %8.1f ms  min %8.1f ms  %zu events\n", "vdir tree", onVdir.medianMs, onVdir.minMs,
                onVdir.events);
    std::printf("  %-12s median %8.1f ms  min %8.1f ms  %zu events  (%.2f times the vdir tree)\n", "EDS",
                onEds.medianMs, onEds.minMs, onEds.events, onEds.medianMs / std::max(onVdir.medianMs, 0.001));
  }
  // The month's records side by side: the first that differ are named.
  {
    const std::vector<std::string> args = {KIVO_CALENDAR_BINARY, windows[0].start, windows[0].end};
    nlohmann::json onVdir = nlohmann::json::parse(timeRun(args, vdirEnv, errors).output, nullptr, false);
    nlohmann::json onEds = nlohmann::json::parse(timeRun(args, edsEnv, errors).output, nullptr, false);
    std::printf("\n%s\n", hosttest::readFile(errors).c_str());
    std::vector<std::string> a, b;
    for (const auto& record : onVdir["events"]) a.push_back(record.dump());
    for (const auto& record : onEds["events"]) b.push_back(record.dump());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> onlyVdir, onlyEds;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyVdir));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyEds));
    for (size_t i = 0; i < std::min<size_t>(5, onlyVdir.size()); ++i) std::printf("  only on the vdir tree: %s\n", onlyVdir[i].c_str());
    for (size_t i = 0; i < std::min<size_t>(5, onlyEds.size()); ++i) std::printf("  only on EDS: %s\n", onlyEds[i].c_str());
    std::printf("  month records: %zu only on the vdir tree, %zu only on EDS\n", onlyVdir.size(), onlyEds.size());
  }
  probeMonthQuery(reps);
  std::printf("\nWhole runs from start to exit, medians of %d runs each.\n", reps);
  session->stop();
  return 0;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::run(argc, argv); }
