// Helpers for the serial-port and pseudo-terminal tests: a terminal pair owned by the test, and a
// bounded wait on an endpoint's chunk queue.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "protocols/common.hpp"

namespace terminal_support {

using namespace std::chrono_literals;

// A pseudo-terminal pair opened by the test: the slave's path serves as a serial device.
class TestTerminal {
 public:
  TestTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    slavePath_ = name;
  }
  ~TestTerminal() { closeMaster(); }
  TestTerminal(const TestTerminal&) = delete;
  TestTerminal& operator=(const TestTerminal&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  // Hangs the terminal up, as a device that goes away.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// One bounded take: a chunk, the end of the queue, or nothing within the time. On a timeout the
// queue is closed, so that the helper thread can end; the test has failed by then.
struct Taken {
  enum What { Chunk, Ended, TimedOut } what = TimedOut;
  chanweave::ChunkPtr chunk;
};

inline Taken takeWithin(chanweave::ChunkQueue& queue,
                        std::chrono::milliseconds timeout = testing_support::kWait) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool timedOut = false;
  Taken result;
  std::thread taker([&] {
    auto chunk = queue.take();
    std::lock_guard<std::mutex> lock(mutex);
    if (chunk) {
      result = {Taken::Chunk, std::move(*chunk)};
    } else {
      result.what = timedOut ? Taken::TimedOut : Taken::Ended;
    }
    finished = true;
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, timeout, [&] { return finished; })) {
      timedOut = true;
      lock.unlock();
      queue.close();
      lock.lock();
      done.wait(lock, [&] { return finished; });
    }
  }
  taker.join();
  return result;
}

inline std::optional<chanweave::ChunkPtr> takeChunk(
    chanweave::ChunkQueue& queue, std::chrono::milliseconds timeout = testing_support::kWait) {
  Taken t = takeWithin(queue, timeout);
  if (t.what != Taken::Chunk) return std::nullopt;
  return t.chunk;
}

inline std::string chunkText(const chanweave::ChunkPtr& chunk) {
  auto data = chunk->data();
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Takes chunks until their bytes together contain needle; returns everything taken.
inline std::string takeUntil(chanweave::ChunkQueue& queue, const std::string& needle,
                             std::chrono::milliseconds timeout = testing_support::kWait) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (all.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto chunk = takeChunk(queue, left);
    if (!chunk) break;
    all += chunkText(*chunk);
  }
  return all;
}

// Whether the queue ends (after draining whatever is left) within timeout.
inline bool queueEnds(chanweave::ChunkQueue& queue,
                      std::chrono::milliseconds timeout = testing_support::kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    Taken t = takeWithin(queue, std::max(left, std::chrono::milliseconds(1)));
    if (t.what != Taken::Chunk) return t.what == Taken::Ended;
  }
}

// Closes an endpoint and waits until its reader has ended the queue, so that none of its threads
// is still at work when the next check or test begins.
inline void closeAndDrain(chanweave::Protocol& endpoint) {
  endpoint.Close();
  EXPECT_TRUE(queueEnds(*chanweave::asSource(&endpoint)->GetChunkSource()));
}

// A main file in dir whose namespace directory holds one file per namespace; returns its path.
inline std::string writeConfig(const testing_support::TempDir& dir,
                               const std::map<std::string, nlohmann::json>& namespaces) {
  for (const auto& [name, ns] : namespaces) dir.write("namespaces/" + name + ".json", ns.dump(2));
  return dir.write("main.json", nlohmann::json{{"namespacesDir", dir.sub("namespaces")}}.dump());
}

// Member entries of UDP peers on loopback, for relaying to and from the test.
inline nlohmann::json udpReceiverEntry(uint16_t port) {
  return {{"protocol", "udp"},
          {"protocolSettings", {{"role", "receiver"}, {"host", "127.0.0.1"}, {"port", port}}},
          {"useAsSource", true}};
}
inline nlohmann::json udpSenderEntry(uint16_t destination) {
  return {{"protocol", "udp"},
          {"protocolSettings",
           {{"role", "sender"},
            {"host", "127.0.0.1"},
            {"destinations", nlohmann::json::array({{{"host", "127.0.0.1"}, {"port", destination}}})}}},
          {"useAsSink", true}};
}

// Datagrams received on fd until their bytes add up to n (one datagram per chunk read).
inline std::string receiveBytes(int fd, size_t n) {
  std::string all;
  while (all.size() < n) {
    auto datagram = testing_support::recvUdp(fd);
    if (!datagram) break;
    all += *datagram;
  }
  return all;
}

// Runs body in a child process and returns its exit status (or -1). The child must only make
// system calls and end with _exit.
template <typename Body>
int inChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether pred becomes true within timeout, looking every few milliseconds; for states that no
// log line or descriptor event announces (a descriptor released by another thread).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = testing_support::kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Starts /bin/sh -c script with $0, $1... set to args; the program's own process.
inline pid_t startShell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sh", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status of a started program, or -1 when it did not end within timeout (it is then
// killed).
inline int waitProgram(pid_t pid, std::chrono::milliseconds timeout = testing_support::kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace terminal_support
