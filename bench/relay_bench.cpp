// The relay benchmark: starts the real chanweave binary with generated configurations, runs the
// same traffic through it, through socat and (where it makes sense) straight over loopback, and
// prints one markdown table of figures and ratios. The variants of a case run interleaved, so
// that a busy machine slows them alike and the ratios stay meaningful.
//
// Single-threaded driver; each case starts the reader threads it needs and joins them before it
// returns. The list of child processes is touched only by the driver thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Failure and child processes

std::vector<pid_t> children;  // every child still running; killed if the bench fails

// Each child gets SIGKILL and then a blocking waitpid, so no relay or socat outlives the bench or
// stays a zombie. The list is cleared because every entry has been reaped.
void killChildren() {
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  children.clear();
}

// Set by main from mkdtemp and holds configs, logs and micro results. die checks it for emptiness
// before removing anything, so a failure before it is set deletes nothing.
std::string tempRoot;

// Every fatal path ends here. Children are killed first so none keeps its ports open, and the
// directory is kept only when RELAY_BENCH_KEEP is set.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "relay_bench: %s\n", message.c_str());
  killChildren();
  if (!tempRoot.empty() && std::getenv("RELAY_BENCH_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(tempRoot, ignored);
  }
  std::exit(1);
}

// Reads errno when called, so it must run before any other call can overwrite errno.
[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The argv pointers point into args' strings, and the child uses them at once in execvp. The log
// descriptor is opened with O_CLOEXEC, but the dup2 copies do not carry that flag, so only stdout
// and stderr survive exec.
pid_t startProcess(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) dieErrno("open " + logPath);
  pid_t pid = ::fork();
  if (pid < 0) dieErrno("fork");
  if (pid == 0) {
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    // Reached only if exec failed. stderr already points at the log, so the message lands there,
    // and _exit skips the parent's copied exit handlers and stdio buffers.
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(logFd);
  // Recorded so that die, running and stopProcess can find and reap it.
  children.push_back(pid);
  return pid;
}

// Polls without blocking. When the child is reaped it is also removed from children, so
// killChildren never signals a pid the system may have reused. Any other waitpid result counts as
// still running.
bool running(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    std::erase(children, pid);
    return false;
  }
  return true;
}

// SIGTERM, then SIGKILL if it lingers.
void stopProcess(pid_t pid) {
  // A child that was already reaped, such as a socat that exited on its own, is skipped, so its
  // possibly reused pid is never signalled.
  if (std::find(children.begin(), children.end(), pid) == children.end()) return;
  ::kill(pid, SIGTERM);
  // The process gets three seconds to exit after SIGTERM, checked every 5 ms, before SIGKILL.
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    if (!running(pid)) return;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(children, pid);
}

// Waits for a child to end on its own.
bool awaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // Returns true only once running has reaped the child, which also removes it from children.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Sockets

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads back the bound address. This is how a socket bound to port 0 learns the port the system
// picked.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) dieErrno("getsockname");
  return ntohs(a.sin_port);
}

// A port that was free a moment ago (the system's choice for a socket bound to port 0).
uint16_t freePort(int type) {
  // The probe socket is closed before returning, so the relay or socat can then bind the same
  // port.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind");
  uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

// Turns off Nagle's algorithm so small writes such as the 32-byte round-trip messages go out at
// once instead of waiting for an acknowledgement.
void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Port 0 lets the system choose the port. The large backlog keeps a burst of thousands of
// scale-test connects queued rather than refused.
int listenTcp(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind");
  if (::listen(fd, 4096) != 0) dieErrno("listen");
  return fd;
}

// Connects, retrying while nobody listens yet.
int connectTcp(uint16_t port, std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      setNoDelay(fd);
      return fd;
    }
    int err = errno;
    ::close(fd);
    // Only a refused connection, meaning nothing listens yet, is retried. Any other error, or
    // passing the deadline, is fatal, and errno is restored because close may have changed it.
    if (err != ECONNREFUSED || Clock::now() > deadline) {
      errno = err;
      dieErrno(fmt::format("connect to port {}", port));
    }
    std::this_thread::sleep_for(5ms);
  }
}

// poll first, so that if no connection arrives the bench fails after the timeout instead of
// blocking in accept. r <= 0 covers both the timeout and a poll error.
int acceptWithin(int listener, std::chrono::milliseconds timeout, const std::string& what) {
  pollfd p{listener, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) die("nobody connected: " + what);
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) dieErrno("accept");
  setNoDelay(fd);
  return fd;
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The loop continues
// after partial sends until all n bytes are written.
void writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      dieErrno("write");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads exactly n bytes, or dies after timeout without progress.
void readExactly(int fd, uint8_t* data, size_t n, std::chrono::milliseconds timeout = 10s) {
  // On a blocking socket recv waits by itself. The EAGAIN branch is taken only for non-blocking
  // descriptors, and then poll bounds the wait by the timeout.
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r > 0) {
      data += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) die("connection closed while reading");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) dieErrno("read");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) die("read timed out");
  }
}

// Is something listening (TCP) or bound (UDP) on 127.0.0.1 or the wildcard at port?
bool portOpen(uint16_t port, bool tcp) {
  // Scans the kernel's socket tables. The local address column ends in the port in hex, so ":1F90"
  // parses to 8080. The address part is not compared, so any local address bound to the port
  // matches.
  for (const char* file : tcp ? std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}
                              : std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    // Skips the header line of the table.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      // UDP sockets count as soon as they are bound. TCP sockets count only in state 0A, which the
      // kernel uses for listening sockets.
      if (!tcp || state == "0A") return true;
    }
  }
  return false;
}

// Checks on each round that the owner is still alive, so a process that failed at startup is
// reported with its log instead of a 10-second timeout.
void awaitPort(uint16_t port, bool tcp, pid_t owner, const std::string& logPath) {
  auto deadline = Clock::now() + 10s;
  while (!portOpen(port, tcp)) {
    if (!running(owner)) die("process ended early; see " + logPath);
    if (Clock::now() > deadline) die(fmt::format("port {} never opened", port));
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Verifiable bytes: a fixed pseudo-random sequence of prime period, so that the position of any
// byte in a stream can be checked without the writer's block boundaries lining up with it.

class Pattern {
 public:
  // bytes_ holds the whole period followed by a copy of its first kMaxSpan bytes. That lets at()
  // return one contiguous run across the wrap: at kPeriod - 10 it yields the period's last 10
  // bytes and then its first ones.
  static constexpr size_t kPeriod = 1000003;
  static constexpr size_t kMaxSpan = 1 << 20;

  Pattern() : bytes_(kPeriod + kMaxSpan) {
    // A xorshift generator with a fixed seed, so the writer and every checker in this process see
    // the same sequence.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bytes_[i] = static_cast<uint8_t>(x >> 24);
    }
    for (size_t i = kPeriod; i < bytes_.size(); ++i) bytes_[i] = bytes_[i - kPeriod];
  }
  // The bytes from stream position pos onwards (at most kMaxSpan of them).
  const uint8_t* at(uint64_t pos) const { return bytes_.data() + pos % kPeriod; }
  // n must not exceed kMaxSpan. The callers pass at most 256 KiB from their read buffers, or 496
  // bytes for a datagram.
  bool matches(uint64_t pos, const uint8_t* data, size_t n) const {
    return std::memcmp(data, at(pos), n) == 0;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Built on the first call and shared by all threads. main calls it before any case, so building
// about 2 MiB of pattern is never timed.
const Pattern& pattern() {
  static const Pattern p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// The service under test

struct Options {
  // Compile-time defaults, replaced by --chanweave and --micro.
  std::string binary = CHANWEAVE_BINARY;
  std::string microBench = MICRO_BENCH_BINARY;
  double scale = 1.0;  // multiplies data volumes and counts (small for a quick look)
  bool micro = true;
};

// Filled in by main before any case runs, and only read afterwards.
Options options;

// The log of a child, read as it grows.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Lines that contain every one of the needles.
  size_t count(const std::vector<std::string>& needles) {
    refresh();
    size_t n = 0;
    for (size_t begin = 0; begin < text_.size();) {
      size_t end = text_.find('\n', begin);
      if (end == std::string::npos) break;
      std::string_view line(text_.data() + begin, end - begin);
      bool all = true;
      for (const auto& needle : needles) all = all && line.find(needle) != std::string_view::npos;
      n += all ? 1 : 0;
      begin = end + 1;
    }
    return n;
  }
  // Polls every 10 ms. It fails early if the owner has ended, because such a process will never
  // write the awaited line.
  void awaitCount(const std::vector<std::string>& needles, size_t n, pid_t owner,
                  std::chrono::milliseconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    while (count(needles) < n) {
      if (!running(owner)) die("process ended early; see " + path_);
      if (Clock::now() > deadline) {
        die(fmt::format("waited in vain for {} log lines with \"{}\" (have {}) in {}", n,
                        fmt::join(needles, "\", \""), count(needles), path_));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  // Seeks past the bytes already held and appends only the rest. This relies on the log only
  // growing, which holds because startProcess truncates it once at start.
  void refresh() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(text_.size()));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text_ += more;
  }
  std::string path_;
  std::string text_;
};

// Gives each Service its own directory, so configs and logs of successive runs do not overwrite
// each other.
int serviceCounter = 0;

// One run of the service with the given namespaces (name -> namespace document).
class Service {
 public:
  // Writes one JSON file per namespace into ns/ and a main config that points at that directory.
  // It then starts the binary and blocks until the log shows the exact ready line the binary
  // prints.
  explicit Service(const Json& namespaces) {
    dir_ = fmt::format("{}/service{}", tempRoot, ++serviceCounter);
    fs::create_directories(dir_ + "/ns");
    for (const auto& [name, doc] : namespaces.items()) {
      std::ofstream(dir_ + "/ns/" + name + ".json") << doc.dump(2);
    }
    std::ofstream(dir_ + "/main.json") << Json{{"namespacesDir", dir_ + "/ns"}}.dump(2);
    log_.emplace(dir_ + "/service.log");
    pid_ = startProcess({options.binary, "-config", dir_ + "/main.json"}, log_->path());
    log_->awaitCount({"Waititng for termination signal"}, 1, pid_);
  }
  // SIGTERM, then SIGKILL if needed. Copying is deleted so that one process is never stopped
  // twice.
  ~Service() { stopProcess(pid_); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  LogFile& log() { return *log_; }
  void awaitPort(uint16_t port, bool tcp) { ::awaitPort(port, tcp, pid_, log_->path()); }
  // Waits until n connections accepted by the TCP server on port are registered: their reader
  // threads announce themselves only after the server has stored them.
  void awaitServerConnections(uint16_t port, size_t n) {
    // A line must contain both the buffer-size prefix and this port's suffix, so connections on
    // other ports in the same log are not counted.
    log_->awaitCount({"Consuming TCP data with buffer-size=", fmt::format(" via 127.0.0.1:{}...", port)}, n,
                     pid_, 60s);
  }

  // VmRSS in KiB and the thread count, from /proc.
  std::pair<uint64_t, uint64_t> rssAndThreads() const {
    // Status lines look like "VmRSS:   12345 kB". stoull skips the leading blanks and stops at "
    // kB". Both values stay 0 if the process or line is missing.
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    uint64_t rss = 0, threads = 0;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6));
      if (line.rfind("Threads:", 0) == 0) threads = std::stoull(line.substr(8));
    }
    return {rss, threads};
  }

 private:
  std::string dir_;
  std::optional<LogFile> log_;
  pid_t pid_ = -1;
};

// Builds one member of a namespace document. sink and source set whether data is sent to it, taken
// from it, or both.
Json member(const std::string& protocol, Json settings, bool sink, bool source) {
  return Json{{"protocol", protocol},
              {"protocolSettings", std::move(settings)},
              {"useAsSink", sink},
              {"useAsSource", source}};
}

Json tcpServer(uint16_t port) {
  return Json{{"role", "server"}, {"host", "127.0.0.1"}, {"port", port}};
}
Json tcpClient(uint16_t port) {
  return Json{{"role", "client"}, {"host", "127.0.0.1"}, {"port", port}};
}

// A tree namespace: one root member and named members given as a JSON object.
Json treeNamespace(Json root, Json members) {
  return Json{{"topology", "tree"}, {"root", std::move(root)}, {"members", std::move(members)}};
}

int socatCounter = 0;

// Each socat gets its own numbered log in the temp directory.
pid_t startSocat(std::vector<std::string> args) {
  args.insert(args.begin(), "socat");
  return startProcess(args, fmt::format("{}/socat{}.log", tempRoot, ++socatCounter));
}

// ---------------------------------------------------------------------------------------------
// Results

struct Row {
  // Cells default to a dash, so a case without a comparison or target prints a placeholder.
  std::string name;
  std::string chanweave;
  std::string socat = "—";
  std::string direct = "—";
  std::string vsSocat = "—";
  std::string vsDirect = "—";
  std::string target = "—";
  std::string met = "—";
};

std::vector<Row> rows;

// Bold markdown makes a missed target stand out in the table.
std::string metText(bool ok) { return ok ? "yes" : "**no**"; }
std::string ratioText(double r) { return fmt::format("{:.2f}x", r); }

// Takes the vector by value, so the caller's order is untouched. For an even count it returns the
// upper middle: of 4 values, index 2. The vector must not be empty.
template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest-rank percentile, index ceil(p / 100 * n) - 1, clamped to the last element. With n =
// 20000 and p = 99 that is 19800 - 1 = 19799.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

uint64_t scaled(uint64_t n) {
  // Never below 1. For example, 768 MiB at scale 0.01 gives about 7.7 MiB, and any scale that
  // rounds to 0 still gives 1.
  return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(n) * options.scale));
}

// ---------------------------------------------------------------------------------------------
// TCP 1:1 throughput

constexpr size_t kBlock = 64 * 1024;

// Writes bytes in 64 KiB blocks to source while a thread reads and checks them at sink.
// Returns MB/s from the first write to the last byte read.
double streamThrough(int source, int sink, uint64_t bytes) {
  // The reader checks each received run against the pattern at its stream offset. That way loss,
  // reordering or corruption shows up however the relay splits the writes.
  const Pattern& pat = pattern();
  Clock::time_point done;
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t got = 0;
    while (got < bytes) {
      pollfd p{sink, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) die(fmt::format("sink stalled after {} bytes", got));
      // recv never asks beyond this call's byte count. The service's sink connection is reused
      // across rounds, and reading into the next round's bytes would misalign the check.
      ssize_t r = ::recv(sink, buf.data(), std::min<uint64_t>(buf.size(), bytes - got), 0);
      if (r <= 0) die(fmt::format("sink closed after {} bytes", got));
      if (!pat.matches(got, buf.data(), static_cast<size_t>(r))) {
        die(fmt::format("corrupted bytes at stream offset {}", got));
      }
      got += static_cast<uint64_t>(r);
    }
    // Written by the reader thread and read only after join, which orders the two accesses.
    done = Clock::now();
  });
  // Timing starts after the reader is launched, at the first write.
  auto start = Clock::now();
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, bytes - sent));
    writeAll(source, pat.at(sent), n);
    sent += n;
  }
  reader.join();
  // Decimal megabytes: bytes per second divided by 1e6.
  return static_cast<double>(bytes) / std::chrono::duration<double>(done - start).count() / 1e6;
}

void benchTcpThroughput() {
  const uint64_t bytes = scaled(768ULL << 20);
  // Best of several interleaved rounds: on a shared machine noise only ever slows a run down.
  const int rounds = 5;

  // The service's leaf member connects out to this listener once. That one connection carries
  // every round, since each round sends exactly `bytes` and the reader stops there.
  int serviceSink = listenTcp();
  uint16_t serviceRoot = freePort(SOCK_STREAM);
  Service service(Json{{"tcp1to1", treeNamespace(member("tcp", tcpServer(serviceRoot), false, true),
                                                 Json{{"sink", member("tcp", tcpClient(localPort(serviceSink)),
                                                                      true, false)}})}});
  int serviceSinkConn = acceptWithin(serviceSink, 10s, "service leaf");
  // The root server's port must be listening before the first round connects to it.
  service.awaitPort(serviceRoot, true);

  int socatSink = listenTcp();
  int directSink = listenTcp();

  std::vector<double> svc, soc, dir;
  for (int round = 0; round < rounds; ++round) {
    {
      // A new source connection each round, while the service keeps delivering to the same leaf
      // connection.
      int src = connectTcp(serviceRoot);
      svc.push_back(streamThrough(src, serviceSinkConn, bytes));
      ::close(src);
    }
    {
      uint16_t port = freePort(SOCK_STREAM);
      // A fresh socat each round with 64 KiB buffers and a single connection. It ends by itself
      // once the source closes, which awaitExit then waits for.
      pid_t socat = startSocat({"-b", "65536", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port),
                                fmt::format("TCP:127.0.0.1:{}", localPort(socatSink))});
      awaitPort(port, true, socat, "socat log");
      int src = connectTcp(port);
      int sink = acceptWithin(socatSink, 10s, "socat");
      soc.push_back(streamThrough(src, sink, bytes));
      ::close(src);
      if (!awaitExit(socat, 5s)) stopProcess(socat);
      ::close(sink);
    }
    {
      // The same transfer with no relay, as a loopback baseline.
      int src = connectTcp(localPort(directSink));
      int sink = acceptWithin(directSink, 10s, "direct");
      dir.push_back(streamThrough(src, sink, bytes));
      ::close(src);
      ::close(sink);
    }
  }
  ::close(serviceSinkConn);
  ::close(serviceSink);
  ::close(socatSink);
  ::close(directSink);

  auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  double s = best(svc), so = best(soc), d = best(dir);
  Row row;
  row.name = fmt::format("TCP 1:1 throughput, 64 KiB writes, {} MiB, best of {} interleaved rounds (MB/s)",
                         bytes >> 20, rounds);
  row.chanweave = fmt::format("{:.0f}", s);
  row.socat = fmt::format("{:.0f}", so);
  row.direct = fmt::format("{:.0f}", d);
  row.vsSocat = ratioText(s / so);
  row.vsDirect = ratioText(s / d);
  row.target = "≥ 1.0x socat, ≥ 0.5x direct";
  // Met only if chanweave is at least as fast as socat and at least half the direct rate.
  row.met = metText(s >= so && s >= 0.5 * d);
  rows.push_back(row);
}

// ---------------------------------------------------------------------------------------------
// UDP 1:1: the highest paced rate of 512-byte datagrams that arrives without loss

constexpr size_t kDatagram = 512;

// Counts the datagrams of the current trial arriving at one socket, checking their bytes.
class DatagramSink {
 public:
  // Asks for a 4 MiB receive buffer. SO_RCVBUFFORCE needs privilege and its result is ignored, so
  // SO_RCVBUF then asks within the system limit. The 50 ms receive timeout lets run() notice
  // stop_.
  DatagramSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind");
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tick{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    // Started last, after the socket is fully set up.
    thread_ = std::thread([this] { run(); });
  }
  ~DatagramSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return localPort(fd_); }
  // Datagrams still arriving from earlier trials carry an older id and are not counted once trial_
  // holds the new one.
  void beginTrial(uint64_t id) {
    received_ = 0;
    trial_ = id;
  }
  uint64_t received() const { return received_; }

 private:
  // recv errors, including the 50 ms timeout, simply loop, so stop_ is checked at least every 50
  // ms. Each datagram is an 8-byte trial id, an 8-byte sequence number and 496 pattern bytes.
  void run() {
    uint8_t buf[65536];
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      uint64_t trial, seq;
      if (n != static_cast<ssize_t>(kDatagram)) die(fmt::format("datagram of {} bytes", n));
      std::memcpy(&trial, buf, 8);
      std::memcpy(&seq, buf + 8, 8);
      // Each sequence number starts at a different pattern offset, seq * 61, so a payload that
      // arrives under the wrong number fails the check.
      if (!pattern().matches(seq * 61, buf + 16, kDatagram - 16)) die("corrupted datagram");
      if (trial == trial_) received_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> trial_{0};
  std::atomic<uint64_t> received_{0};
};

// Ids start at 1, so the sink's initial trial_ of 0 matches nothing sent.
uint64_t trialCounter = 0;

struct TrialResult {
  double sentRate;  // datagrams per second actually achieved by the sender
  bool lossless;
};

// Sends count datagrams to port at rate per second, in small bursts every 100 µs.
TrialResult udpTrial(int sender, uint16_t port, DatagramSink& sink, double rate, uint64_t count) {
  uint64_t id = ++trialCounter;
  sink.beginTrial(id);
  sockaddr_in to = loopback(port);
  uint8_t buf[kDatagram];
  std::memcpy(buf, &id, 8);
  auto start = Clock::now();
  timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t sent = 0;
  while (sent < count) {
    // How many datagrams should be out by now at this rate, plus one, capped at count. At 10000/s
    // and 0.5 ms in, that is 5 + 1 = 6, sent as a burst to catch up after each sleep.
    uint64_t due = std::min<uint64_t>(count, static_cast<uint64_t>(secondsSince(start) * rate) + 1);
    for (; sent < due; ++sent) {
      std::memcpy(buf + 8, &sent, 8);
      std::memcpy(buf + 16, pattern().at(sent * 61), kDatagram - 16);
      if (::sendto(sender, buf, kDatagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
          // Undoes the loop's ++sent so the same datagram is sent again after a transient error.
          --sent;
          continue;
        }
        dieErrno("sendto");
      }
    }
    // Absolute wake-ups every 100 µs, so an overslept tick does not shift later ones. Nanoseconds
    // carry into seconds.
    next.tv_nsec += 100000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  // Measured over the sending alone, before waiting for stragglers.
  double achieved = static_cast<double>(count) / secondsSince(start);
  // Whatever is still on its way arrives within a quiet spell of 300 ms.
  uint64_t last = sink.received();
  auto quietSince = Clock::now();
  // Stops once every datagram has been counted, or after 300 ms in which none arrived. Each new
  // arrival restarts the quiet spell.
  while (sink.received() < count && Clock::now() - quietSince < 300ms) {
    std::this_thread::sleep_for(5ms);
    if (sink.received() != last) {
      last = sink.received();
      quietSince = Clock::now();
    }
  }
  return {achieved, sink.received() == count};
}

// Doubling from a low rate until a loss, then halving the gap; a loss counts only if a retry at
// the same rate loses too, so that one scheduling hiccup on a shared machine does not end it.
class RateSearch {
 public:
  // Before any confirmed loss this returns the doubling probe. After a loss with no good rate yet
  // it returns half the bad rate. Otherwise it returns the geometric mean: good 160000 and bad
  // 320000 give about 226274.
  double nextRate() const {
    if (bad_ == 0) return probe_;
    return good_ == 0 ? bad_ / 2 : std::sqrt(good_ * bad_);
  }
  // Ends after six steps past the first confirmed loss, or when the probe passes 2e6/s without
  // loss (the sender's limit), or when even rates under 1000/s lose with no good rate found.
  bool done() const {
    return steps_ >= 6 || (bad_ == 0 && probe_ > kMaxRate) || (good_ == 0 && bad_ > 0 && bad_ < 1000);
  }
  // A first loss at a rate only sets retried_ and returns, so nextRate offers the same rate again.
  // A lossless retry clears the flag without recording any bad rate.
  void record(double requested, TrialResult r) {
    if (r.lossless) {
      good_ = requested;
      goodAchieved_ = std::max(goodAchieved_, r.sentRate);
      retried_ = false;
    } else if (!retried_) {
      retried_ = true;
      return;
    } else {
      bad_ = requested;
      retried_ = false;
    }
    // While no loss is confirmed, each lossless trial doubles the probe. Afterwards, every
    // recorded result counts as one step.
    if (bad_ == 0) {
      probe_ *= 2;
    } else {
      ++steps_;
    }
  }
  // The highest rate the sender actually achieved in a lossless trial, not the rate requested.
  double lossless() const { return goodAchieved_; }
  // No confirmed loss, so the limit found was the sender's; the table labels it that way.
  bool capped() const { return bad_ == 0; }

 private:
  static constexpr double kMaxRate = 2e6;
  double probe_ = 10000;
  double good_ = 0, bad_ = 0, goodAchieved_ = 0;
  int steps_ = 0;
  bool retried_ = false;
};

// The relay and socat both forward into the same DatagramSink. Trials run one at a time with
// distinct ids, so the two paths never mix counts.
void benchUdp() {
  DatagramSink sink;
  uint16_t serviceRoot = freePort(SOCK_DGRAM);
  Service service(Json{
      {"udp1to1",
       treeNamespace(member("udp", Json{{"role", "receiver"}, {"host", "127.0.0.1"}, {"port", serviceRoot}},
                            false, true),
                     Json{{"sink", member("udp",
                                          Json{{"role", "sender"},
                                               {"host", "127.0.0.1"},
                                               {"destinations",
                                                Json::array({Json{{"host", "127.0.0.1"},
                                                                  {"port", sink.port()}}})}},
                                          true, false)}})}});
  service.awaitPort(serviceRoot, false);
  uint16_t socatPort = freePort(SOCK_DGRAM);
  pid_t socat = startSocat({"-b", "65536", fmt::format("UDP-RECV:{},bind=127.0.0.1", socatPort),
                            fmt::format("UDP-SENDTO:127.0.0.1:{}", sink.port())});
  awaitPort(socatPort, false, socat, "socat log");

  // One socket sends every trial. Lowering the timer slack next makes the 100 µs absolute sleeps
  // wake close to their deadline.
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  RateSearch svc, soc;
  // The two searches take turns trial by trial, so changing machine load affects both alike.
  while (!svc.done() || !soc.done()) {
    for (auto [search, port] : {std::pair{&svc, serviceRoot}, std::pair{&soc, socatPort}}) {
      if (search->done()) continue;
      double rate = search->nextRate();
      // At least scaled(20000) datagrams, or a quarter second's worth at the rate: 400000/s at
      // scale 1 gives 100000.
      uint64_t count = std::max<uint64_t>(scaled(20000), static_cast<uint64_t>(rate * 0.25 * options.scale));
      TrialResult r = udpTrial(sender, port, sink, rate, count);
      std::fprintf(stderr, "relay_bench:   %s %.0f/s: %s (sent at %.0f/s)\n",
                   search == &svc ? "chanweave" : "socat", rate, r.lossless ? "lossless" : "loss",
                   r.sentRate);
      search->record(rate, r);
    }
  }
  ::close(sender);
  stopProcess(socat);

  double s = svc.lossless(), so = soc.lossless();
  Row row;
  row.name = "UDP 1:1 highest lossless rate, 512-byte datagrams (datagrams/s)";
  row.chanweave = fmt::format("{:.0f}{}", s, svc.capped() ? " (sender's limit)" : "");
  row.socat = fmt::format("{:.0f}{}", so, soc.capped() ? " (sender's limit)" : "");
  // A socat figure of 0 means no lossless trial, so no ratio is shown rather than a division by
  // zero.
  row.vsSocat = so > 0 ? ratioText(s / so) : "—";
  row.target = "≥ 1.0x socat";
  row.met = metText(s >= so);
  rows.push_back(row);
}

// ---------------------------------------------------------------------------------------------
// Small-message round trip through a bridge, against socat and a direct connection to the echo

// Echoes every byte on every accepted connection until the listener is closed.
class EchoServer {
 public:
  // One thread accepts connections and each connection gets its own detached thread. Those threads
  // hold only their descriptor and a stack buffer, so they can outlive the server and end when the
  // client closes.
  EchoServer() : listener_(listenTcp()) {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the listener down, which ends this loop.
        if (fd < 0) return;
        setNoDelay(fd);
        std::thread([fd] {
          uint8_t buf[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            writeAll(fd, buf, static_cast<size_t>(n));
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  // shutdown wakes the blocked accept so that join can return.
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return localPort(listener_); }

 private:
  int listener_;
  std::thread thread_;
};

constexpr size_t kMessage = 32;

// The message is 32 pattern bytes with the first 8 replaced by seq. Successive messages differ, so
// a late or repeated echo is caught. The timer covers both the write and the complete read.
double roundTripMicros(int fd, uint64_t seq) {
  uint8_t out[kMessage], in[kMessage];
  std::memcpy(out, pattern().at(seq * 7), kMessage);
  std::memcpy(out, &seq, sizeof seq);
  auto t0 = Clock::now();
  writeAll(fd, out, kMessage);
  readExactly(fd, in, kMessage);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  // Compared after the time is taken, so the check is not part of the measurement.
  if (std::memcmp(in, out, kMessage) != 0) die("round trip returned other bytes");
  return us;
}

// A bridge whose two members are both sink and source, so bytes flow to the echo server and back.
void benchRoundTrip() {
  EchoServer echo;
  uint16_t front = freePort(SOCK_STREAM);
  Service service(Json{{"echo", Json{{"topology", "bridge"},
                                     {"members", Json{{"front", member("tcp", tcpServer(front), true, true)},
                                                      {"back", member("tcp", tcpClient(echo.port()),
                                                                      true, true)}}}}}});
  // Waits for the back member's reader on its connection to the echo server before any traffic
  // uses the bridge.
  service.log().awaitCount({fmt::format("Consuming TCP data with buffer-size=65536 from 127.0.0.1:{}...",
                                        echo.port())},
                           1, service.pid());
  service.awaitPort(front, true);
  int viaService = connectTcp(front);
  // Waits until the service has registered the accepted front connection, so traffic starts only
  // once it can flow both ways.
  service.awaitServerConnections(front, 1);

  uint16_t socatPort = freePort(SOCK_STREAM);
  pid_t socat = startSocat({fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,nodelay", socatPort),
                            fmt::format("TCP:127.0.0.1:{},nodelay", echo.port())});
  awaitPort(socatPort, true, socat, "socat log");
  int viaSocat = connectTcp(socatPort);
  int direct = connectTcp(echo.port());

  // At least 10000 trips even at small scales, so the p99 rests on enough samples.
  const uint64_t trips = std::max<uint64_t>(10000, scaled(20000));
  // 500 trips on each path are discarded to warm connections, threads and caches.
  for (uint64_t i = 0; i < 500; ++i) {
    roundTripMicros(viaService, i);
    roundTripMicros(viaSocat, i);
    roundTripMicros(direct, i);
  }
  std::vector<double> svc, soc, dir;
  for (uint64_t i = 0; i < trips; ++i) {
    svc.push_back(roundTripMicros(viaService, i));
    soc.push_back(roundTripMicros(viaSocat, i));
    dir.push_back(roundTripMicros(direct, i));
  }
  ::close(viaService);
  ::close(viaSocat);
  ::close(direct);
  stopProcess(socat);

  // Only the median carries a target; the p99 row reports figures alone.
  for (double p : {50.0, 99.0}) {
    double s = percentile(svc, p), so = percentile(soc, p), d = percentile(dir, p);
    Row row;
    row.name = fmt::format("Round trip through a bridge, 32-byte messages, p{:.0f} of {} (µs)", p, trips);
    row.chanweave = fmt::format("{:.1f}", s);
    row.socat = fmt::format("{:.1f}", so);
    row.direct = fmt::format("{:.1f}", d);
    row.vsSocat = ratioText(s / so);
    row.vsDirect = ratioText(s / d);
    if (p == 50.0) {
      row.target = "≤ 1.5x socat";
      row.met = metText(s <= 1.5 * so);
    }
    rows.push_back(row);
  }
}

// ---------------------------------------------------------------------------------------------
// Fan-out and scale: a tree whose root is a TCP server fed by one source and whose one sink leaf
// is a TCP server with many clients.

struct FanOut {
  // Members are initialized in declaration order, so both ports are chosen before the Service that
  // names them starts.
  uint16_t rootPort = freePort(SOCK_STREAM);
  uint16_t leafPort = freePort(SOCK_STREAM);
  Service service{Json{{"fanout", treeNamespace(member("tcp", tcpServer(rootPort), false, true),
                                                Json{{"clients", member("tcp", tcpServer(leafPort),
                                                                        true, false)}})}}};
};

// Clients of the leaf server, all watched by one epoll set (level-triggered, made once, so that
// timing a delivery includes no set-up).
class Clients {
 public:
  // Each client is non-blocking so drain can read it until EAGAIN. Its epoll data is its index
  // into fds_ and pos_.
  Clients(FanOut& f, size_t n) : pos_(n, 0), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    f.service.awaitPort(f.leafPort, true);
    fds_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      int fd = connectTcp(f.leafPort);
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) dieErrno("epoll_ctl");
      fds_.push_back(fd);
    }
    // Waits until the service has registered all n clients, so a chunk sent next reaches every one
    // of them.
    f.service.awaitServerConnections(f.leafPort, n);
  }
  ~Clients() {
    for (int fd : fds_) ::close(fd);
    ::close(ep_);
  }
  size_t size() const { return fds_.size(); }

  // Reads until every client has got `each` more bytes, checked against the pattern from its own
  // position (a byte beyond them is an error too); returns when the last byte arrived.
  Clock::time_point drain(uint64_t each) {
    // Each client's target is its current position plus `each`. Positions persist across calls, so
    // successive drains continue the same stream.
    std::vector<uint64_t> goal(pos_);
    for (auto& g : goal) g += each;
    size_t pending = fds_.size();
    std::vector<uint8_t> buf(256 * 1024);
    std::vector<epoll_event> events(1024);
    while (pending > 0) {
      // 20 s with no readable client is treated as a stall.
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die(fmt::format("fan-out stalled with {} of {} clients short", pending, fds_.size()));
      for (int e = 0; e < n; ++e) {
        size_t i = events[e].data.u64;
        // Reading until EAGAIN empties the socket on each wake-up, so the level-triggered set does
        // not report the same data again.
        for (;;) {
          ssize_t r = ::recv(fds_[i], buf.data(), buf.size(), 0);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r <= 0) die("fan-out client lost its connection");
          if (pos_[i] + static_cast<uint64_t>(r) > goal[i]) die("a fan-out client got more bytes than sent");
          if (!pattern().matches(pos_[i], buf.data(), static_cast<size_t>(r))) {
            die(fmt::format("fan-out client {} got corrupted bytes at {}", i, pos_[i]));
          }
          pos_[i] += static_cast<uint64_t>(r);
          // Reaches pending zero exactly once per client, because any byte past the goal is
          // already fatal above.
          if (pos_[i] == goal[i]) --pending;
        }
      }
    }
    return Clock::now();
  }
  // After each completed drain every client stands at the same position, so client 0's stands for
  // all.
  uint64_t position() const { return pos_[0]; }

 private:
  std::vector<int> fds_;
  std::vector<uint64_t> pos_;
  int ep_;
};

void benchFanOut() {
  for (size_t n : {1, 8, 64}) {
    FanOut f;
    Clients clients(f, n);
    f.service.awaitPort(f.rootPort, true);
    int source = connectTcp(f.rootPort);
    // 512 MiB split among n clients, rounded down to whole 64 KiB blocks, at least one. For n = 64
    // that is 8 MiB, which is 128 blocks.
    uint64_t bytes = scaled(512ULL << 20) / n;
    bytes = std::max<uint64_t>(bytes / kBlock, 1) * kBlock;
    Clock::time_point done;
    // The reader starts before the first write so delivery is drained while it is being sent.
    std::thread reader([&] { done = clients.drain(bytes); });
    auto start = Clock::now();
    // bytes is a whole number of blocks, so every write is a full kBlock.
    for (uint64_t sent = 0; sent < bytes; sent += kBlock) writeAll(source, pattern().at(sent), kBlock);
    reader.join();
    // Aggregate rate: every client receives all bytes, so bytes * n are delivered.
    double mbps = static_cast<double>(bytes * n) / std::chrono::duration<double>(done - start).count() / 1e6;
    ::close(source);
    Row row;
    row.name = fmt::format("Fan-out 1 → {} clients of a TCP server member, {:.1f} MiB each, aggregate (MB/s)",
                           n, static_cast<double>(bytes) / (1 << 20));
    row.chanweave = fmt::format("{:.0f}", mbps);
    rows.push_back(row);
  }
}

void benchScale() {
  for (size_t n : {1000, 5000}) {
    FanOut f;
    auto t0 = Clock::now();
    Clients clients(f, n);
    // Time to connect n clients and see all of them registered by the service.
    double setup = secondsSince(t0);
    std::this_thread::sleep_for(500ms);  // let the threads settle into their idle waits
    // Memory and threads are sampled while idle, before the root source connects.
    auto [rssKiB, threads] = f.service.rssAndThreads();
    f.service.awaitPort(f.rootPort, true);
    int source = connectTcp(f.rootPort);
    std::vector<double> ms;
    constexpr size_t kChunk = 64;
    for (int round = 0; round < 5; ++round) {
      // Each round continues the shared stream position, so the pattern check lines up with what
      // the clients already hold.
      uint64_t at = clients.position();
      auto start = Clock::now();
      writeAll(source, pattern().at(at), kChunk);
      Clock::time_point done = clients.drain(kChunk);
      ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
      if (std::getenv("RELAY_BENCH_TRACE") != nullptr) {
        // CLOCK_MONOTONIC seconds, to match a profile recorded with that clock.
        std::fprintf(stderr, "relay_bench: delivery to %zu clients from %.6f to %.6f\n", n,
                     std::chrono::duration<double>(start.time_since_epoch()).count(),
                     std::chrono::duration<double>(done.time_since_epoch()).count());
      }
      // The pause lets the delivery threads fall idle again, so each round measures a wake-up from
      // idle.
      std::this_thread::sleep_for(200ms);
    }
    ::close(source);
    double rssMiB = static_cast<double>(rssKiB) / 1024.0;
    double worst = *std::max_element(ms.begin(), ms.end());
    Row mem;
    mem.name = fmt::format("{} idle clients on one TCP server member: RSS (MiB) / threads", n);
    mem.chanweave = fmt::format("{:.1f} MiB / {} threads (connected in {:.1f} s)", rssMiB, threads, setup);
    if (n == 5000) {
      mem.target = "RSS ≤ 256 MiB";
      mem.met = metText(rssMiB <= 256);
    }
    rows.push_back(mem);
    Row lat;
    lat.name = fmt::format("{} idle clients: one 64-byte chunk to all of them, median / worst of 5 (ms)", n);
    lat.chanweave = fmt::format("{:.1f} / {:.1f}", median(ms), worst);
    if (n == 5000) {
      lat.target = "≤ 200 ms, every one of the 5";
      lat.met = metText(worst <= 200);
    }
    rows.push_back(lat);
  }
}

// ---------------------------------------------------------------------------------------------
// Micro-benchmarks, run as a child and folded into the same table

void benchMicro() {
  // min_time is 0.5 s at scale 1 or above and shrinks with smaller scales: scale 0.1 gives 0.05 s.
  std::string out = tempRoot + "/micro.json";
  pid_t pid = startProcess({options.microBench, "--benchmark_format=json", "--benchmark_out=" + out,
                            "--benchmark_out_format=json",
                            fmt::format("--benchmark_min_time={:.2f}", 0.5 * std::min(1.0, options.scale))},
                           tempRoot + "/micro.log");
  // A run past 120 s is fatal; die then kills the child.
  if (!awaitExit(pid, 120s)) die("micro benchmarks did not finish");
  std::ifstream in(out);
  if (!in) die("micro benchmarks wrote no results; see " + tempRoot + "/micro.log");
  Json doc = Json::parse(in);
  for (const Json& b : doc["benchmarks"]) {
    std::string name = b["name"];
    // Drops any suffix after '/' that the library appends to a benchmark name, so the lookup uses
    // the bare function name.
    name = name.substr(0, name.find('/'));
    static const std::map<std::string, std::string> described{
        {"QueueHandOff", "queue hand-off between two threads, streaming (ns per chunk)"},
        {"QueuePingPong", "queue ping-pong between two threads (ns per round trip)"},
        {"TreeChunkPath", "tree of in-memory endpoints, chunks streamed root → leaf (ns per chunk)"},
        {"TreeChunkLatency", "tree of in-memory endpoints, one chunk at a time root → leaf (ns per chunk)"},
    };
    auto known = described.find(name);
    // Benchmarks that call SetItemsProcessed report items_per_second, turned into nanoseconds per
    // item: 20e6/s gives 50 ns. Otherwise the reported real_time is used as it stands.
    double perItem = b.contains("items_per_second") ? 1e9 / b["items_per_second"].get<double>()
                                                    : b["real_time"].get<double>();
    Row row;
    row.name = fmt::format("micro: {}", known != described.end() ? known->second : name);
    std::string extra;
    if (b.contains("allocs_per_chunk")) {
      double allocs = b["allocs_per_chunk"];
      extra = fmt::format(", {:.3f} allocations per chunk", allocs);
      row.target = "no allocation per chunk";
      // Fewer than one allocation per thousand chunks counts as none.
      row.met = metText(allocs < 0.001);
    }
    row.chanweave = fmt::format("{:.0f}{}", perItem, extra);
    rows.push_back(row);
  }
}

// ---------------------------------------------------------------------------------------------

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string loadAtStart;

void printTable() {
  std::string cpu;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("model name", 0) == 0) {
        // Skips the ": " after the field name to keep only the model text.
        cpu = line.substr(line.find(':') + 2);
        break;
      }
    }
  }
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  std::printf("Run of %s on %u cores (%s), scale %.2f; load average %s at the start, %s at the end\n\n",
              date, std::thread::hardware_concurrency(), cpu.c_str(), options.scale, loadAtStart.c_str(),
              loadAverage().c_str());
  std::printf("| Case | chanweave | socat | direct loopback | chanweave/socat | chanweave/direct | Target | Met |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.chanweave.c_str(),
                r.socat.c_str(), r.direct.c_str(), r.vsSocat.c_str(), r.vsDirect.c_str(), r.target.c_str(),
                r.met.c_str());
  }
  std::fflush(stdout);
}

void usage() {
  std::fprintf(stderr,
               "usage: relay_bench [--chanweave PATH] [--micro PATH] [--scale F] [--no-micro] [--only CASE...]\n"
               "cases: tcp udp rtt fanout scale micro\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as the option's value, or prints usage and exits if none is left.
    auto value = [&] {
      if (i + 1 >= argc) usage();
      return std::string(argv[++i]);
    };
    if (a == "--chanweave") {
      options.binary = value();
    } else if (a == "--micro") {
      options.microBench = value();
    } else if (a == "--scale") {
      options.scale = std::stod(value());
    } else if (a == "--no-micro") {
      options.micro = false;
    } else if (a == "--only") {
      while (i + 1 < argc && argv[i + 1][0] != '-') only.push_back(argv[++i]);
    } else {
      usage();
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Raises the soft descriptor limit to the hard one. 5200 leaves room beyond the 5000 scale-test
  // clients for listeners, logs and the epoll set.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 5200) die("RLIMIT_NOFILE too small for 5,000 clients");
  if (::access(options.binary.c_str(), X_OK) != 0) die("no chanweave binary at " + options.binary);
  // Only checks that socat runs; its output is discarded.
  if (std::system("socat -V >/dev/null 2>&1") != 0) die("socat is not installed");

  char tmpl[] = "/tmp/chanweave-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real directory name.
  if (::mkdtemp(tmpl) == nullptr) dieErrno("mkdtemp");
  tempRoot = tmpl;
  // Builds the pattern now, so no case pays for it while timing.
  pattern();

  // An empty --only list runs every case. Names that match no case are ignored.
  auto want = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  loadAtStart = loadAverage();
  auto t0 = Clock::now();
  auto step = [&](const char* name, const std::function<void()>& body) {
    if (!want(name)) return;
    auto s = Clock::now();
    std::fprintf(stderr, "relay_bench: %s...\n", name);
    body();
    std::fprintf(stderr, "relay_bench: %s done in %.1f s\n", name, secondsSince(s));
  };
  step("tcp", benchTcpThroughput);
  step("udp", benchUdp);
  step("rtt", benchRoundTrip);
  step("fanout", benchFanOut);
  step("scale", benchScale);
  // --no-micro wins even if --only names micro.
  if (options.micro) step("micro", benchMicro);
  std::fprintf(stderr, "relay_bench: all done in %.1f s\n", secondsSince(t0));

  printTable();
  // Normally no children remain here; any that do are killed before the directory is removed.
  killChildren();
  std::error_code ignored;
  fs::remove_all(tempRoot, ignored);
  return 0;
}
