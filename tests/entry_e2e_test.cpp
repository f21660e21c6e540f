// The real binary: command line, start-up order, configuration loading failures, shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "harness.hpp"

using namespace testing_support;

namespace {

// These lines must appear in this order; the first test finds each one by its first index.
const char* kStartupLines[] = {"Parsing configuration...", "Preparing Namespace Index...",
                               "Preparing HTTP service endpoint...", "Setting up signal-handling...",
                               "Waititng for termination signal..."};

// A main file over an empty (or given) namespace directory.
struct Config {
  TempDir dir;
  std::string main;
  Config() {
    ::mkdir(dir.sub("ns").c_str(), 0755);
    // The namespace directory exists but is empty, so loading succeeds with no namespaces.
    main = dir.write("main.json", R"({"namespacesDir": ")" + dir.sub("ns") + R"("})");
  }
};

}  // namespace

TEST(Entry, StartsLogsItsLinesInOrderAndStopsOnSigterm) {
  Config cfg;
  Service svc({"-config", cfg.main});
  ASSERT_TRUE(svc.waitReady()) << svc.log().text();
  auto lines = svc.log().lines();
  int last = -1;
  for (const char* want : kStartupLines) {
    // A missing line gives an index that is not above last (the other tests treat a missing line
    // as an index below 0), so the same check also catches absence.
    int at = svc.log().indexOf(want);
    ASSERT_GT(at, last) << want << "\n" << svc.log().text();
    // message(...) must equal the whole expected text, not just contain it.
    EXPECT_EQ(message(lines[at]), want);
    last = at;
  }
  // The loading line is pinned at index 1, naming the exact file that was passed.
  EXPECT_EQ(message(lines[1]), "Loading configuration from " + cfg.main + "...");
  svc.signal(SIGTERM);
  // A SIGTERM stop ends with status 0.
  ASSERT_EQ(svc.waitExit(), 0) << svc.log().text();
  // Shutting down is logged once, not once per signal or per stage.
  EXPECT_EQ(svc.log().count("Shutting down..."), 1u);
  EXPECT_EQ(svc.standardOutput(), "") << "the service writes nothing on standard output";
}

TEST(Entry, SigintAlsoStops) {
  Config cfg;
  Service svc({"-config", cfg.main});
  ASSERT_TRUE(svc.waitReady());
  svc.signal(SIGINT);
  EXPECT_EQ(svc.waitExit(), 0);
  // The shutdown line is checked after exit, so SIGINT takes the same path as SIGTERM.
  EXPECT_TRUE(svc.waitFor("Shutting down..."));
}

// Every accepted spelling of the option loads the given file; after a non-option nothing counts.
TEST(Entry, CommandLineForms) {
  Config cfg;
  std::vector<std::vector<std::string>> forms = {
      {"-config", cfg.main}, {"-config=" + cfg.main}, {"--config=" + cfg.main}, {"--config", cfg.main}};
  for (const auto& args : forms) {
    Service svc(args);
    ASSERT_TRUE(svc.waitReady()) << args[0] << "\n" << svc.log().text();
    EXPECT_TRUE(svc.waitFor("Loading configuration from " + cfg.main + "..."));
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(), 0);
  }
  // A leading non-option ends option parsing, so -config is ignored; with no arguments at all, the
  // default path is also used.
  for (const auto& args : std::vector<std::vector<std::string>>{{"extra", "-config", cfg.main}, {}}) {
    Service svc(args);
    // std::nullopt would mean the process was still running when waitExit gave up.
    EXPECT_NE(svc.waitExit(), std::nullopt);
    EXPECT_GE(svc.log().indexOf("Loading configuration from /etc/orvane/chanweave.json..."), 0)
        << svc.log().text();
  }
}

TEST(Entry, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    Service svc(c.args);
    ASSERT_EQ(svc.waitExit(), c.status) << c.args[0];
    auto lines = svc.log().lines();
    ASSERT_FALSE(lines.empty());
    // rfind(text, 0) == 0 is a starts-with check on the first log line.
    EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << lines[0];
    // Help and every error print the usage, including the -config line and its default.
    EXPECT_NE(svc.log().text().find("  -config string\n"), std::string::npos) << svc.log().text();
    EXPECT_NE(svc.log().text().find("path to the configuration file (default \"/etc/orvane/chanweave.json\")"),
              std::string::npos);
    // The usage goes to the log stream, never to standard output.
    EXPECT_EQ(svc.standardOutput(), "");
  }
}

// Loading failures end the process with status 2 and the message, unprefixed, as the last line.
TEST(Entry, FatalConfigurationFailures) {
  struct Case {
    std::string name;
    // expected is called on the same TempDir after setup, so the paths match the files that were
    // written.
    std::function<std::string(TempDir&)> setup;  // returns the main file's path
    std::function<std::string(TempDir&)> expected;
  };
  auto mainOver = [](TempDir& d, const std::string& nsDir) {
    return d.write("main.json", R"({"namespacesDir": ")" + nsDir + R"("})");
  };
  std::vector<Case> cases = {
      {"missing main file", [](TempDir& d) { return d.sub("nope.json"); },
       [](TempDir& d) {
         // Expectations are prefixes, because only the start of the last line is compared; parser
         // details after ": " may vary.
         return "Unable to load configuration from " + d.sub("nope.json") + ": open " + d.sub("nope.json") +
                ": no such file or directory";
       }},
      {"bad JSON", [](TempDir& d) { return d.write("main.json", "{\"namespacesDir\": "); },
       [](TempDir& d) { return "Unable to parse JSON from " + d.sub("main.json") + ": "; }},
      {"trailing data", [](TempDir& d) { return d.write("main.json", "{} {}"); },
       [](TempDir& d) { return "Unable to parse JSON from " + d.sub("main.json") + ": "; }},
      {"array main file", [](TempDir& d) { return d.write("main.json", "[]"); },
       [](TempDir& d) { return "Unable to parse JSON from " + d.sub("main.json") + ": "; }},
      {"namespacesDir missing", [](TempDir& d) { return d.write("main.json", "{}"); },
       [](TempDir&) { return std::string("namespacesDir: expected a string"); }},
      {"namespacesDir a number", [](TempDir& d) { return d.write("main.json", R"({"namespacesDir": 5})"); },
       [](TempDir&) { return std::string("namespacesDir: expected a string, found a number"); }},
      {"null main file", [](TempDir& d) { return d.write("main.json", "null"); },
       [](TempDir&) { return std::string("namespacesDir: expected a string"); }},
      {"unlistable directory", [&](TempDir& d) { return mainOver(d, d.sub("absent")); },
       [](TempDir& d) { return "Unable to enumerate namespaces in " + d.sub("absent") + ": "; }},
      {"namespace file holding []",
       [&](TempDir& d) {
         d.write("ns/a.json", "[]");
         return mainOver(d, d.sub("ns"));
       },
       [](TempDir& d) { return "Unable to parse JSON from " + d.sub("ns/a.json") + ": "; }},
      {"subdirectory named x.json",
       [&](TempDir& d) {
         ::mkdir(d.sub("ns").c_str(), 0755);
         ::mkdir(d.sub("ns/x.json").c_str(), 0755);
         // The directory name ends in .json, so it is picked as a namespace, yet it cannot be
         // loaded as a file.
         return mainOver(d, d.sub("ns"));
       },
       [](TempDir& d) { return "Unable to load namespace configuration from " + d.sub("ns/x.json") + ": "; }},
  };
  for (auto& c : cases) {
    // A fresh directory per case keeps files from earlier cases out.
    TempDir dir;
    std::string mainPath = c.setup(dir);
    Service svc({"-config", mainPath});
    ASSERT_EQ(svc.waitExit(), 2) << c.name << "\n" << svc.log().text();
    auto lines = svc.log().lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().rfind(c.expected(dir), 0), 0u) << c.name << ": " << lines.back();
    // Each failure happens before the namespace index stage begins.
    EXPECT_EQ(svc.log().count("Preparing Namespace Index..."), 0u) << c.name;
    EXPECT_EQ(svc.standardOutput(), "");
  }
}

TEST(Entry, BrokenNamespaceFileStopsTheLoadInNameOrder) {
  TempDir dir;
  const std::string bridge = R"({"topology": "bridge", "members": {}})";
  dir.write("ns/a.json", bridge);
  dir.write("ns/b.json", "{broken");
  dir.write("ns/c.json", bridge);
  std::string mainPath = dir.write("main.json", R"({"namespacesDir": ")" + dir.sub("ns") + R"("})");
  Service svc({"-config", mainPath});
  ASSERT_EQ(svc.waitExit(), 2);
  // a.json and b.json are each tried once, in name order, before the failure.
  EXPECT_EQ(svc.log().count("Loading namespace configuration from " + dir.sub("ns/a.json") + "..."), 1u);
  EXPECT_EQ(svc.log().count("Loading namespace configuration from " + dir.sub("ns/b.json") + "..."), 1u);
  // The run stops at b.json, so c.json is never mentioned.
  EXPECT_EQ(svc.log().count("ns/c.json"), 0u) << svc.log().text();
  EXPECT_EQ(svc.log().lines().back().rfind("Unable to parse JSON from " + dir.sub("ns/b.json") + ": ", 0), 0u);
}

// Which directory entries are namespaces, in which order, under which names and paths.
TEST(Entry, NamespaceFileSelectionOrderAndNames) {
  TempDir dir;
  const std::string bridge = R"({"topology": "bridge", "members": {}})";
  // Only names ending in lower-case ".json" are loaded: b.JSON, c.json.bak and notes are skipped,
  // which leaves three.
  for (const char* name : {"ns/a.json", "ns/b.JSON", "ns/c.json.bak", "ns/notes", "ns/.json", "ns/\xff" "x.json"}) {
    dir.write(name, bridge);
  }
  // The relative directory is resolved from the service's working directory; the extra
  // "namespaces" key does not stop the start.
  dir.write("main.json", R"({"namespacesDir": "./ns/", "namespaces": 5})");
  // The service runs in dir, so "main.json" and "./ns/" resolve there.
  Service svc({"-config", "main.json"}, dir.path());
  ASSERT_TRUE(svc.waitReady()) << svc.log().text();
  // The logged path has no leading "./" and no doubled slash, although namespacesDir is "./ns/".
  int dotJson = svc.log().indexOf("Loading namespace configuration from ns/.json...");
  int a = svc.log().indexOf("Loading namespace configuration from ns/a.json...");
  ASSERT_GE(dotJson, 0) << svc.log().text();
  // '.' sorts before 'a' in byte order.
  EXPECT_GT(a, dotJson) << ".json sorts before a.json";
  EXPECT_EQ(svc.log().count("Loading namespace configuration from"), 3u) << svc.log().text();
  EXPECT_EQ(svc.log().count("Configuring namespace a..."), 1u);
  // Removing ".json" from ".json" leaves an empty namespace name.
  EXPECT_EQ(svc.log().count("Configuring namespace ..."), 1u) << "the empty namespace name";
  // The name containing the invalid byte is logged as the bytes in the expected text show.
  EXPECT_EQ(svc.log().count("Configuring namespace \xEF\xBF\xBDx..."), 1u) << svc.log().text();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.waitExit(), 0);
}

// A signal that arrives while namespaces are being stopped neither ends the process early nor
// changes its status.
TEST(Entry, SecondSignalDuringShutdownIsAbsorbed) {
  TempDir dir;
  // Twenty namespaces make the stop stage long enough for the extra signals to arrive during it.
  const int kNamespaces = 20;
  for (int i = 0; i < kNamespaces; ++i) {
    dir.write("ns/n" + std::to_string(i) + ".json", R"({"topology": "bridge", "members": {}})");
  }
  std::string mainPath = dir.write("main.json", R"({"namespacesDir": ")" + dir.sub("ns") + R"("})");
  Service svc({"-config", mainPath});
  ASSERT_TRUE(svc.waitReady()) << svc.log().text();
  svc.signal(SIGTERM);
  // The extra signals are sent only after shutdown has begun.
  ASSERT_TRUE(svc.waitFor("Shutting down..."));
  svc.signal(SIGINT);
  svc.signal(SIGTERM);
  ASSERT_EQ(svc.waitExit(), 0) << svc.log().text();
  // One Stopping line per namespace shows that every one was stopped despite the extra signals.
  EXPECT_EQ(svc.log().count("Stopping namespace "), static_cast<size_t>(kNamespaces)) << svc.log().text();
  EXPECT_EQ(svc.log().count("Shutting down..."), 1u);
}
