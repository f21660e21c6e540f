// Process entry: command line, start-up in its fixed order, signal wait, shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "route/config.hpp"
#include "route/http.hpp"
#include "route/namespaces.hpp"
#include "route/setup.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace {

using namespace chanweave;

constexpr const char* kDefaultConfig = "/etc/orvane/chanweave.json";

void writeStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string usage(const char* program) {
  return fmt::format(
      "Usage of {}:\n  -config string\n    \tpath to the configuration file (default \"{}\")\n",
      program, kDefaultConfig);
}

// Options as the usual flag syntax has them: -name or --name, value next or after "=", parsing
// stops at the first non-option (and after a lone "--").
std::string parseCommandLine(int argc, char** argv) {
  std::string config = kDefaultConfig;
  const char* program = argc > 0 ? argv[0] : "chanweave";
  auto fail = [&](const std::string& problem) {
    writeStderr(problem + "\n" + usage(program));
    std::fflush(nullptr);
    ::_exit(2);
  };
  int i = 1;
  while (i < argc) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "config") {
      if (name == "help" || name == "h") {
        writeStderr(usage(program));
        ::_exit(0);
      }
      fail("flag provided but not defined: -" + name);
    }
    if (!hasValue && i < argc) {
      value = argv[i++];
      hasValue = true;
    }
    if (!hasValue) fail("flag needs an argument: -" + name);
    config = value;
  }
  return config;
}

int signalPipe[2] = {-1, -1};

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: an arrival that finds the queue full is dropped.
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = parseCommandLine(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);  // a peer that vanished is reported by the write, never a signal
  raiseDescriptorLimit();

  // Both live until the process ends; the HTTP thread and every namespace read them.
  static Json document;
  static NamespaceIndex index;
  try {
    logf("Parsing configuration...");
    document = ParseConfig(configPath);
    logf("Preparing Namespace Index...");
    PrepareNamespaceIndex(document, index);
  } catch (const ConfigFailure& failure) {
    fatal(failure.what());
  }

  logf("Preparing HTTP service endpoint...");
  spawn([] {
    try {
      ServeHttp(document, index);
    } catch (const ConfigFailure& failure) {
      fatal(failure.what());
    }
  });

  logf("Setting up signal-handling...");
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal("Unable to set up signal-handling");
  int readFlags = ::fcntl(signalPipe[0], F_GETFL);
  ::fcntl(signalPipe[0], F_SETFL, readFlags & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the wait below must see EINTR, or ThreadSanitizer, which defers handlers to
  // the end of an interrupted call, never runs onSignal. Descriptor loops retry EINTR.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  logf("Waititng for termination signal...");
  unsigned char signo = 0;
  while (::read(signalPipe[0], &signo, 1) != 1) {
  }
  logf("Shutting down...");
  index.Stop();
  // Threads still running end with the process; nothing waits for them.
  ::_exit(0);
}
