// Shared test helpers: temporary directories, the real binary as a child process with its log,
// the in-process log, and small socket helpers. Waits are on log lines or socket events, bounded
// by generous time limits so that a loaded machine only slows tests down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 20s;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes content to path()/name (parent directories created); returns the full path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects log lines (from a child's standard error or from the in-process logger) and lets a
// test wait for them.
class LineLog {
 public:
  void add(const std::string& line);
  // Waits until at least count lines contain needle.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = kWait, size_t count = 1);
  size_t count(std::string_view needle) const;
  std::vector<std::string> lines() const;
  std::string text() const;
  // Index of the first line containing needle, or -1.
  int indexOf(std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The in-process logger observed for the life of this object.
class LogCapture : public LineLog {
 public:
  LogCapture();
  ~LogCapture();
};

// The chanweave binary started with args; its standard error is collected line by line.
class Service {
 public:
  explicit Service(std::vector<std::string> args, const std::string& workdir = "");
  ~Service();
  LineLog& log() { return log_; }
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = kWait, size_t count = 1) {
    return log_.waitFor(needle, timeout, count);
  }
  // Waits for the start-up to finish ("Waititng for termination signal...").
  bool waitReady() { return waitFor("Waititng for termination signal..."); }
  void signal(int signo);
  // Exit status, or nullopt when the process did not end in time. -signo if killed.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWait);
  std::string standardOutput();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  LineLog log_;
  std::optional<int> status_;
  std::string out_;
};

std::string binaryPath();
std::string sourceDir();
// The message of a log line without its "YYYY/MM/DD HH:MM:SS " prefix.
std::string message(const std::string& line);

// A port that was free a moment ago (bound to port 0 and released).
uint16_t freeTcpPort();
uint16_t freeUdpPort();

// Sockets for tests; every call waits at most timeout.
int udpSocket(const std::string& host = "127.0.0.1", uint16_t port = 0);
uint16_t localPort(int fd);
void sendUdp(int fd, const std::string& host, uint16_t port, std::string_view data);
std::optional<std::string> recvUdp(int fd, std::chrono::milliseconds timeout = kWait);
int tcpConnect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = kWait);
int tcpListen(const std::string& host, uint16_t& port);
int unixConnect(const std::string& path, std::chrono::milliseconds timeout = kWait);
void writeAll(int fd, std::string_view data);
// Reads until exactly n bytes arrived, the stream ended or timeout passed.
std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout = kWait);
// Whether fd sees nothing to read within wait (data arriving early fails the check).
bool quietFor(int fd, std::chrono::milliseconds wait);
// Number of open descriptors of this process.
int openDescriptorCount();

// HTTP/1.1 request over a fresh connection; returns status and body.
struct HttpReply {
  int status = 0;
  std::string body;
  std::string headers;
};
HttpReply httpRequest(const std::string& host, uint16_t port, const std::string& method,
                      const std::string& path, const std::string& body = "");

// --- stream endpoints ---
// A listening Unix stream socket at path ("@name": abstract), or -1.
int unixListen(const std::string& path, int backlog = 128);
// A listening TCP socket on an IPv6 literal host (port 0: any free port, written back), or -1.
int tcp6Listen(const std::string& host, uint16_t& port);
// Accepts one connection within timeout, or -1.
int acceptWithin(int listener, std::chrono::milliseconds timeout = kWait);

}  // namespace testing_support
