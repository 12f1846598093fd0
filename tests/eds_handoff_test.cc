// The tools' vdir-only builds as the host starts them: what they load, and
// how a run whose settings choose EDS goes on as the tool's EDS build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "tests/sandbox.h"
#include "tests/tool_session.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

struct Tool {
  std::string name;
  std::string binary;
  std::vector<std::string> args;  // the run's arguments
  std::string input;              // what the host writes to it
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"kivo-reminders", KIVO_REMINDERS_BINARY, {}, "{\"known\":{},\"retire\":[],\"items\":[]}\n"},
      {"kivo-calendar", KIVO_CALENDAR_BINARY, {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"}, ""},
  };
  return all;
}

std::string describe(const ToolRun& run) {
  return "output: [" + run.output + "]\nexit: " + std::to_string(run.exit.code()) + "\nstandard error: [" +
         run.errors + "]";
}

// The sonames the dynamic loader maps for `binary`, as ldd lists them.
std::vector<std::string> loadedLibraries(const std::string& binary) {
  Sandbox sandbox;
  ToolRun run = ToolSession(sandbox, std::vector<std::string>{"/usr/bin/ldd", binary}).finish();
  EXPECT_EQ(run.exit.code(), 0) << describe(run);
  std::vector<std::string> names;
  std::istringstream lines(run.output);
  std::string name, rest;
  while (lines >> name && std::getline(lines, rest)) names.push_back(name);
  return names;
}

// The libecal stack that only an EDS run needs: 40 libraries, most of the
// time and memory a short vdir run would spend.
TEST(VdirOnlyBuilds, LoadNoLibraryOfTheEvolutionDataServer) {
  const char* edsStack[] = {"libecal-", "libedataserver-", "libcamel-", "libgio-", "libgobject-", "libsoup-",
                            "libsecret-", "libnss3."};
  for (const Tool& tool : tools()) {
    std::vector<std::string> libraries = loadedLibraries(tool.binary);
    ASSERT_THAT(libraries, Contains("libc.so.6")) << tool.name << ": ldd gave no list";
    for (const std::string& library : libraries)
      for (const char* eds : edsStack) EXPECT_THAT(library, Not(StartsWith(eds))) << tool.name;
#ifdef KIVO_WITH_EDS
    EXPECT_THAT(loadedLibraries(tool.binary + "-eds"), Contains(StartsWith("libecal-2.0.so")))
        << tool.name << "-eds is the build that holds the EDS backend";
#endif
  }
}

// Copies of the vdir-only builds laid out as a test needs them, beside EDS
// builds that are missing or stand-ins.
class EdsHandoffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    copies_ = new testing::TempDir("kivo-handoff");
    for (const Tool& tool : tools()) fs::copy_file(tool.binary, copies_->path() / tool.name);
  }
  static void TearDownTestSuite() {
    delete copies_;
    copies_ = nullptr;
  }

  EdsHandoffTest() {
    sandbox.writeSettings("[store]\nbackend=eds\n");
    sandbox.removeVariable("KIVO_STORE");
  }

  fs::path prefix() const { return sandbox.dir() / "prefix"; }

  // The tool's vdir-only build at <prefix>/bin/<tool>, alone in a fresh
  // prefix.
  std::string installAlone(const Tool& tool) {
    fs::remove_all(prefix());
    fs::create_directories(prefix() / "bin");
    const fs::path path = prefix() / "bin" / tool.name;
    std::error_code linkError;
    fs::create_hard_link(copies_->path() / tool.name, path, linkError);
    if (linkError) fs::copy_file(copies_->path() / tool.name, path);
    return path.string();
  }

  // A stand-in for an EDS build at `path`: it prints its own path and its
  // arguments, one a line, then copies its standard input.
  static void putStandIn(const fs::path& path, mode_t mode = 0755) {
    testing::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\nexec cat\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // A run of `binary` as the host makes it: the tool's arguments, all its
  // input, then the end of input.
  ToolRun run(const Tool& tool, const std::string& binary) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    ToolSession session(sandbox, argv);
    EXPECT_TRUE(session.started()) << binary;
    if (!tool.input.empty()) session.send(tool.input);
    return session.finish();
  }

  // What a stand-in at <prefix>/`relativePath` writes for a run of `tool`.
  std::string standInOutput(const Tool& tool, const fs::path& relativePath) const {
    std::string text = (fs::canonical(prefix()) / relativePath).string() + "\n";
    for (const std::string& arg : tool.args) text += arg + "\n";
    return text + tool.input;
  }

  Sandbox sandbox;

 private:
  static testing::TempDir* copies_;
};

testing::TempDir* EdsHandoffTest::copies_ = nullptr;

// The installed layout first, then the build tree; the EDS build gets the
// same arguments and all of standard input (the vdir-only build read none
// of it), and names the settings' problems itself: the vdir-only build
// says nothing.
TEST_F(EdsHandoffTest, TheRunGoesOnAsTheEdsBuildBesideTheExecutable) {
  struct Case {
    const char* layout;
    std::vector<std::string> standIns;  // relative to the prefix; "%" is the tool's name
    std::string chosen;
  } cases[] = {
      {"installed", {"libexec/kivo/%-eds"}, "libexec/kivo/%-eds"},
      {"build tree", {"bin/%-eds"}, "bin/%-eds"},
      {"both", {"bin/%-eds", "libexec/kivo/%-eds"}, "libexec/kivo/%-eds"},
  };
  sandbox.writeSettings("[store]\nbackend=eds\nunknown=1\n");
  for (const Case& c : cases) {
    for (const Tool& tool : tools()) {
      SCOPED_TRACE(tool.name + ", " + c.layout);
      auto named = [&](std::string path) { return path.replace(path.find('%'), 1, tool.name); };
      const std::string binary = installAlone(tool);
      for (const std::string& standIn : c.standIns) putStandIn(prefix() / named(standIn));
      ToolRun result = run(tool, binary);
      EXPECT_EQ(result.output, standInOutput(tool, named(c.chosen))) << describe(result);
      EXPECT_EQ(result.errors, "");
      EXPECT_EQ(result.exit.code(), 0);
    }
  }
}

// Settings that do not choose EDS keep the run in the vdir-only build,
// with EDS builds beside it: the vdir tree, or an unknown backend denied.
TEST_F(EdsHandoffTest, OnlyRunsThatChooseEdsAreHandedOver) {
  struct Case {
    const char* settings;
    bool kivoStore;  // KIVO_STORE set: a vdir tree, whatever the settings say
    bool denied;
  } cases[] = {
      {"", false, false},
      {"[store]\nbackend=vdir\n", false, false},
      {"[store]\nbackend=eds\n", true, false},
      {"[store]\nbackend=Eds\n", false, true},
  };
  for (const Case& c : cases) {
    for (const Tool& tool : tools()) {
      SCOPED_TRACE(tool.name + ", settings [" + c.settings + "]");
      const std::string binary = installAlone(tool);
      putStandIn(prefix() / "libexec/kivo" / (tool.name + "-eds"));
      putStandIn(prefix() / "bin" / (tool.name + "-eds"));
      sandbox.writeSettings(c.settings);
      if (c.kivoStore) sandbox.setVariable("KIVO_STORE=" + sandbox.storeRoot().string());
      ToolRun result = run(tool, binary);
      sandbox.removeVariable("KIVO_STORE");
      const std::string expected = c.denied                      ? "{\"ok\":false,\"error\":\"denied\"}\n"
                                   : tool.name == "kivo-calendar" ? "{\"ok\":true,\"events\":[]}\n"
                                                                  : "{\"stage\":\"map\",\"map\":{}}\n";
      EXPECT_EQ(result.output, expected) << describe(result);
    }
  }
}

// No EDS build beside the executable, or one that cannot be started: the
// host gets the usual denial, standard error says why, and nothing is
// looked for on PATH or created in the store.
TEST_F(EdsHandoffTest, WithoutAnEdsBuildToStartTheStoreIsDenied) {
  struct Case {
    const char* name;
    mode_t installedMode;  // of <prefix>/libexec/kivo/<tool>-eds; 0: none there
    std::string failures;  // "%p" the prefix, "%" the tool's name
  } cases[] = {
      {"missing", 0, "%p/libexec/kivo/%-eds: not installed, %p/bin/%-eds: not installed"},
      {"not executable", 0644, "%p/libexec/kivo/%-eds: Permission denied, %p/bin/%-eds: not installed"},
  };
  const fs::path onPath = sandbox.dir() / "on-path";
  for (const Tool& tool : tools()) putStandIn(onPath / (tool.name + "-eds"));
  sandbox.setVariable("PATH=" + onPath.string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    for (const Tool& tool : tools()) {
      SCOPED_TRACE(tool.name + ", EDS build " + c.name);
      const std::string binary = installAlone(tool);
      if (c.installedMode) putStandIn(prefix() / "libexec/kivo" / (tool.name + "-eds"), c.installedMode);
      ToolRun result = run(tool, binary);
      EXPECT_EQ(result.output, "{\"ok\":false,\"error\":\"denied\"}\n") << describe(result);
      std::string failures = c.failures;
      for (size_t at; (at = failures.find("%p")) != std::string::npos;)
        failures.replace(at, 2, fs::canonical(prefix()).string());
      for (size_t at; (at = failures.find('%')) != std::string::npos;) failures.replace(at, 1, tool.name);
      EXPECT_EQ(result.errors, tool.name +
                                   ": the settings choose the Evolution Data Server ([store] backend=eds), but " +
                                   tool.name + "-eds, the build of this tool that reads it, cannot be started (" +
                                   failures + "); the store is not used\n");
      EXPECT_FALSE(fs::exists(sandbox.dataHome() / "kivo")) << "a denied run creates no store";
    }
  }
}

}  // namespace
}  // namespace kivo::hosttest
