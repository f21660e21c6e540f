// The soak run: the real service under steady traffic for SOAK_SECONDS (default 600) through
// trees and bridges of every socket kind and PTYs, dynamic members added, renewed and left to
// expire over HTTP at 20 per second, and peers that connect and go away at random (closing,
// resetting, half-closing, stalling). Two lossless paths (TCP tree root to a Unix client leaf,
// Unix server to TCP server in a bridge) carry a checksummed stream throughout.
//
// Passes when, at the end: every byte of the lossless paths arrived in order; the service's
// descriptor and thread counts are back at their baseline; its RSS grew by at most 10% after
// warm-up; no sanitizer report appeared; SIGTERM ended it with status 0.
//
// Threads: one per activity (producers, consumers, churn, acceptors, UDP, PTY, HTTP); they
// share only atomics and the Stats block, whose mutex guards its maps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"
#include "harness.hpp"

using namespace testing_support;
using namespace fault_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> running{true};    // traffic and churn go on
std::atomic<bool> producing{true};  // the lossless producers go on
std::atomic<bool> accepting{true};  // the acceptors serve the client members

struct Stats {
  std::mutex mutex;
  std::map<std::string, uint64_t> counts;  // guarded by mutex
  void add(const std::string& what, uint64_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    counts[what] += n;
  }
} stats;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
  }
};

// One lossless path: the producer's and the consumer's running totals.
struct Lossless {
  std::string name;
  std::atomic<uint64_t> sent{0}, received{0};
  std::atomic<uint64_t> sentSum{0}, receivedSum{0};
  std::atomic<bool> consumerDone{false};
};

// Writes a counter-derived stream at about rate bytes per second until producing is cleared.
void produce(int fd, Lossless& path, size_t rate) {
  Fnv sum;
  std::string block(16384, '\0');
  uint64_t n = 0;
  auto start = Clock::now();
  while (producing) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = (n + i) * 0x9E3779B97F4A7C15ull;
      std::memcpy(block.data() + i, &v, 8);
    }
    writeAll(fd, block);
    sum.add(block.data(), block.size());
    n += block.size();
    path.sent = n;
    path.sentSum = sum.h;
    auto due = start + std::chrono::microseconds(n * 1000000 / rate);
    std::this_thread::sleep_until(due);  // pacing the load, not synchronising
  }
}

void consume(int fd, Lossless& path) {
  Fnv sum;
  char buf[65536];
  uint64_t n = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r == 0) {
      if (!producing && n >= path.sent) break;
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    sum.add(buf, static_cast<size_t>(got));
    n += static_cast<uint64_t>(got);
    path.received = n;
    path.receivedSum = sum.h;
  }
  path.consumerDone = true;
}

// Accepts connections of static and dynamic client members on listener, reads what comes and,
// at random, drops a connection (the member reconnects after its pause).
void acceptor(int listener, const std::string& kind, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> conns;
  char buf[65536];
  while (accepting) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back(c);
        stats.add(kind + " client connections accepted");
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      int c = fds[i].fd;
      bool gone = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) gone = ::read(c, buf, sizeof buf) <= 0;
      if (!gone && running && rng() % 400 == 0) {
        (rng() % 2 ? resetClose(c) : (void)::close(c));
        stats.add(kind + " client connections dropped by the peer");
        c = -1;
      } else if (gone) {
        ::close(c);
        c = -1;
      }
      if (c < 0) conns[i - 1] = -1;
    }
    std::erase(conns, -1);
  }
  for (int c : conns) ::close(c);
}

// Peers that come and go on the server members: connect, talk a little, go away in one of
// several ways. At most a handful live at once.
struct ServerTarget {
  std::string name;
  bool tcp;
  uint16_t port;
  std::string path;
};

void churn(std::vector<ServerTarget> targets, unsigned seed) {
  std::mt19937 rng(seed);
  struct Live {
    int fd;
    Clock::time_point until;
    int style;
  };
  std::vector<Live> live;
  char buf[65536];
  while (running) {
    if (live.size() < 8) {
      const ServerTarget& t = targets[rng() % targets.size()];
      int fd = t.tcp ? tcpConnect("127.0.0.1", t.port, 2s) : unixConnect(t.path, 2s);
      if (fd >= 0) {
        int style = static_cast<int>(rng() % 4);
        if (style == 2) {  // stalls: never reads, small buffer
          int small = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        live.push_back({fd, Clock::now() + std::chrono::milliseconds(200 + rng() % 3000), style});
        stats.add("peers connected to " + t.name);
      }
    }
    for (Live& l : live) {
      if (l.style != 2) {
        while (::read(l.fd, buf, sizeof buf) > 0) {
        }
      }
      std::string hello(1 + rng() % 2000, 'c');
      (void)::send(l.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      if (Clock::now() >= l.until) {
        static const char* const kHow[] = {"close", "reset", "stall then close", "half-close"};
        switch (l.style) {
          case 1:
            resetClose(l.fd);
            break;
          case 3:
            ::shutdown(l.fd, SHUT_WR);
            ::close(l.fd);
            break;
          default:
            ::close(l.fd);
        }
        stats.add(std::string("peers gone by ") + kHow[l.style]);
        l.fd = -1;
      }
    }
    std::erase_if(live, [](const Live& l) { return l.fd < 0; });
    std::this_thread::sleep_for(20ms);  // pacing the churn
  }
  for (Live& l : live) ::close(l.fd);
}

void udpTraffic(std::vector<uint16_t> ports, int sink) {
  int fd = udpSocket();
  std::string d(512, 'u');
  char buf[65536];
  while (running) {
    for (uint16_t p : ports) sendUdp(fd, "127.0.0.1", p, d);
    stats.add("datagrams sent", ports.size());
    while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) stats.add("datagrams received");
    std::this_thread::sleep_for(2ms);  // pacing the load
  }
  ::close(fd);
}

// A program on each PTY link: opens it, writes, reads what has come, closes, again. Once the
// traffic stops it keeps one session open and reads on, like the acceptors: a PTY that nobody
// reads fills its terminal buffer and, being a sink, then holds back its namespace.
void ptyTraffic(std::vector<std::string> links) {
  char buf[4096];
  auto drain = [&](int fd) {
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  };
  while (running) {
    for (const std::string& link : links) {
      int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      termios raw{};
      ::tcgetattr(fd, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(fd, TCSANOW, &raw);
      for (int i = 0; i < 20 && running; ++i) {
        (void)!::write(fd, "pty-data\n", 9);
        drain(fd);
        std::this_thread::sleep_for(10ms);  // pacing the load
      }
      ::close(fd);
      stats.add("pty sessions");
    }
  }
  std::vector<int> open;
  for (const std::string& link : links) {
    open.push_back(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  while (accepting) {
    for (int fd : open) drain(fd);
    std::this_thread::sleep_for(20ms);  // pacing the reads
  }
  for (int fd : open) ::close(fd);
}

// Dynamic members at 20 requests per second from a pool of names, so that some are renewals
// and the rest expire between requests.
void dynamicMembers(uint16_t httpPort, uint16_t udpSink, uint16_t tcpListenPort,
                    std::string unixListenPath, unsigned seed) {
  std::mt19937 rng(seed);
  auto start = Clock::now();
  uint64_t n = 0;
  while (running) {
    std::string ns = rng() % 2 ? "dyn_tree" : "dyn_bridge";
    int kind = static_cast<int>(rng() % 3);
    Json details;
    if (kind == 0) {
      details = udpSender(udpSink);
    } else if (kind == 1) {
      details = {{"protocol", "tcp"},
                 {"protocolSettings",
                  {{"role", "client"}, {"host", "127.0.0.1"}, {"port", tcpListenPort}}},
                 {"useAsSink", true}};
    } else {
      details = {{"protocol", "unix:stream"},
                 {"protocolSettings", {{"role", "client"}, {"path", unixListenPath}}},
                 {"useAsSink", true}};
    }
    Json body = {{"namespace", ns},
                 {"identifier", "dyn-" + std::to_string(kind) + "-" + std::to_string(rng() % 20)},
                 {"expiration", 1 + rng() % 3},
                 {"details", details}};
    HttpReply reply = httpRequest("127.0.0.1", httpPort, "POST", "/addDynamicMember", body.dump());
    stats.add("http " + std::to_string(reply.status));
    if (reply.status != 204) {
      stats.add("http failure: " + std::to_string(reply.status) + " " + reply.body.substr(0, 80));
    }
    ++n;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(n * 50));  // 20 per second
  }
}

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* env = std::getenv("SOAK_SECONDS");
  const int seconds = env != nullptr && *env != '\0' ? std::atoi(env) : 600;
  const auto warmUp = std::chrono::seconds(std::max(10, seconds / 5));
  std::printf("soak: %d seconds (warm-up %lld s)\n", seconds,
              static_cast<long long>(warmUp.count()));
  // Sanitizer settings for the service: a small quarantine so that memory levels off early.
  ::setenv("ASAN_OPTIONS",
           "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:"
           "allocator_release_to_os_interval_ms=500",
           0);
  ::signal(SIGPIPE, SIG_IGN);

  Config config;
  StreamPeer treeRoot(StreamKind::TcpServer, config.dir, "lt-root");
  StreamPeer treeLeaf(StreamKind::UnixClient, config.dir, "lt-leaf");
  StreamPeer bridgeIn(StreamKind::UnixServer, config.dir, "lb-in");
  StreamPeer bridgeOut(StreamKind::TcpServer, config.dir, "lb-out");
  config.add("lossless_tree", {{"topology", "tree"},
                               {"root", treeRoot.entry(false, true)},
                               {"members", {{"leaf", treeLeaf.entry(true, false)}}}});
  config.add(
      "lossless_bridge",
      {{"topology", "bridge"},
       {"members", {{"in", bridgeIn.entry(false, true)}, {"out", bridgeOut.entry(true, false)}}}});

  int udpSinkFd = udpSocket();
  uint16_t udpSink = localPort(udpSinkFd);
  StreamPeer ctTcp(StreamKind::TcpServer, config.dir, "ct-tcp");
  StreamPeer ctUnix(StreamKind::UnixServer, config.dir, "ct-unix");
  StreamPeer cbTcp(StreamKind::TcpServer, config.dir, "cb-tcp");
  StreamPeer cbUnix(StreamKind::UnixServer, config.dir, "cb-unix");
  StreamPeer clientsTcp(StreamKind::TcpClient, config.dir, "clients-tcp");
  StreamPeer clientsUnix(StreamKind::UnixClient, config.dir, "clients-unix");
  uint16_t ctIn = freeUdpPort(), cbIn = freeUdpPort(), dtIn = freeUdpPort(), dbIn = freeUdpPort();
  std::string ctPty = config.dir.sub("ct-pty"), cbPty = config.dir.sub("cb-pty");
  Json dynamicPolicy = {{"expirationCheckInterval", 1},
                        {"dynamicMembersAllowed", true},
                        {"dynamicMembersMaxExpiration", 5},
                        {"allowDynamicMemberSinks", true},
                        {"allowedDynamicProtocolsWithRoles",
                         {{"udp", {"sender"}}, {"tcp", {"client"}}, {"unix:stream", {"client"}}}}};
  Json ptyEntry = {{"protocol", "pty"}, {"useAsSink", true}, {"useAsSource", true}};
  Json tree = dynamicPolicy;
  tree["topology"] = "tree";
  tree["root"] = udpReceiver(ctIn);
  tree["root"]["useAsSink"] = false;
  ptyEntry["protocolSettings"] = {{"path", ctPty}};
  tree["members"] = {{"tcp", ctTcp.entry(true, true)},
                     {"unix", ctUnix.entry(true, true)},
                     {"pty", ptyEntry},
                     {"tcpclient", clientsTcp.entry(true, true)}};
  config.add("churn_tree", tree);
  Json bridge = dynamicPolicy;
  bridge["topology"] = "bridge";
  ptyEntry["protocolSettings"] = {{"path", cbPty}};
  bridge["members"] = {{"in", udpReceiver(cbIn)},
                       {"tcp", cbTcp.entry(true, true)},
                       {"unix", cbUnix.entry(true, true)},
                       {"pty", ptyEntry},
                       {"unixclient", clientsUnix.entry(true, true)},
                       {"out", udpSender(udpSink)}};
  config.add("churn_bridge", bridge);
  // Dynamic members go to namespaces of their own, which no stalling peer holds back, so that
  // the control API's pace is not that of the churn.
  Json dynTree = dynamicPolicy;
  dynTree["topology"] = "tree";
  dynTree["root"] = udpReceiver(dtIn);
  dynTree["members"] = {{"tcpclient", clientsTcp.entry(true, false)}};
  config.add("dyn_tree", dynTree);
  Json dynBridge = dynamicPolicy;
  dynBridge["topology"] = "bridge";
  dynBridge["members"] = {{"in", udpReceiver(dbIn)},
                          {"unixclient", clientsUnix.entry(true, false)},
                          {"out", udpSender(udpSink)}};
  config.add("dyn_bridge", dynBridge);
  uint16_t httpPort = freeTcpPort();

  Service service(
      {"-config", config.mainFile({{"http", {{"host", "127.0.0.1"}, {"port", httpPort}}}})});
  bool ok = true;
  auto fail = [&](const std::string& why) {
    std::printf("FAIL: %s\n", why.c_str());
    ok = false;
  };
  if (!service.waitReady()) {
    std::printf("FAIL: no start-up\n%s\n", service.log().text().c_str());
    return 1;
  }
  const pid_t pid = service.pid();

  // The static client members connect to the driver's listeners; then the baseline.
  Lossless treePath{.name = "tcp tree root -> unix client leaf"};
  Lossless bridgePath{.name = "unix server -> tcp server (bridge)"};
  int treeConsumer = treeLeaf.connect(service.log(), 1);
  if (treeConsumer < 0) fail("lossless sink did not connect");
  // Both listeners' client members connected (one TCP, one Unix line besides the leaf above).
  if (!service.waitFor("Consuming TCP data with buffer-size=65536 from 127.0.0.1:" +
                           std::to_string(clientsTcp.port()),
                       kWait, 2) ||
      !service.waitFor(
          "Consuming UNIX stream data with buffer-size=65536 from " + clientsUnix.path(), kWait,
          2)) {
    fail("client members did not connect");
  }
  std::vector<std::thread> threads;
  threads.emplace_back(acceptor, clientsTcp.listener(), "tcp", 1u);
  threads.emplace_back(acceptor, clientsUnix.listener(), "unix", 2u);
  if (!service.waitFor("Processing chunks for bridge dyn_bridge")) fail("no bridge");
  const std::string baseListing = commandOutput("ls -l /proc/" + std::to_string(pid) + "/fd");
  const int baseFds = descriptorCount(pid);
  const long baseThreads = threadCount(pid);
  // Connected after the baseline: a stream server's connection is a descriptor and two threads
  // that end with it, while the client member behind treeConsumer reconnects when it goes.
  int bridgeConsumer = bridgeOut.connect(service.log(), 1);
  if (bridgeConsumer < 0) fail("lossless sink did not connect");
  std::printf("baseline: %d descriptors, %ld threads, RSS %ld kB\n", baseFds, baseThreads,
              rssKb(pid));

  int treeProducer = tcpConnect("127.0.0.1", treeRoot.port());
  int bridgeProducer = unixConnect(bridgeIn.path());
  if (treeProducer < 0 || bridgeProducer < 0) fail("lossless sources did not connect");
  std::thread treeConsumerThread(consume, treeConsumer, std::ref(treePath));
  std::thread bridgeConsumerThread(consume, bridgeConsumer, std::ref(bridgePath));
  std::thread treeProducerThread(produce, treeProducer, std::ref(treePath), size_t{8} << 20);
  std::thread bridgeProducerThread(produce, bridgeProducer, std::ref(bridgePath), size_t{8} << 20);
  threads.emplace_back(churn,
                       std::vector<ServerTarget>{{"tree tcp server", true, ctTcp.port(), ""},
                                                 {"tree unix server", false, 0, ctUnix.path()},
                                                 {"bridge tcp server", true, cbTcp.port(), ""},
                                                 {"bridge unix server", false, 0, cbUnix.path()}},
                       3u);
  threads.emplace_back(udpTraffic, std::vector<uint16_t>{ctIn, cbIn, dtIn, dbIn}, udpSinkFd);
  threads.emplace_back(ptyTraffic, std::vector<std::string>{ctPty, cbPty});
  threads.emplace_back(dynamicMembers, httpPort, udpSink, clientsTcp.port(), clientsUnix.path(),
                       4u);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  long warmRss = -1;
  long peakRss = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);  // sampling interval
    long rss = rssKb(pid);
    peakRss = std::max(peakRss, rss);
    if (warmRss < 0 && Clock::now() >= start + warmUp) {
      warmRss = rss;
      std::printf("after warm-up: RSS %ld kB, %d descriptors, %ld threads\n", rss,
                  descriptorCount(pid), threadCount(pid));
    }
    if (service.waitExit(0ms)) {
      fail("the service ended during the run");
      break;
    }
    if (hasSanitizerReport(service.log().text())) {
      fail("sanitizer report during the run");
      break;
    }
  }
  if (warmRss < 0) warmRss = rssKb(pid);

  // Wind down: churn stops, producers stop, consumers drain what was sent.
  running = false;
  for (std::thread* t : {&threads[2], &threads[3], &threads[5]}) t->join();
  producing = false;
  treeProducerThread.join();
  bridgeProducerThread.join();
  treeConsumerThread.join();
  bridgeConsumerThread.join();
  for (Lossless* path : {&treePath, &bridgePath}) {
    std::printf("lossless %s: sent %llu bytes, received %llu, checksums %016llx / %016llx\n",
                path->name.c_str(), static_cast<unsigned long long>(path->sent.load()),
                static_cast<unsigned long long>(path->received.load()),
                static_cast<unsigned long long>(path->sentSum.load()),
                static_cast<unsigned long long>(path->receivedSum.load()));
    if (path->sent != path->received || path->sentSum != path->receivedSum) {
      fail("bytes lost or changed on " + path->name);
    }
    if (path->sent == 0) fail("nothing sent on " + path->name);
  }
  for (int fd : {treeProducer, bridgeProducer, treeConsumer, bridgeConsumer}) ::close(fd);

  // Dynamic members expire within their 3 s plus the 1 s scan; dropped client members reconnect
  // within their 1 s pause. Then the counts must be back where they started.
  auto settle = Clock::now() + 60s;
  int fds = 0;
  long threadsNow = 0;
  for (;;) {
    fds = descriptorCount(pid);
    threadsNow = threadCount(pid);
    if ((fds == baseFds && threadsNow == baseThreads) || Clock::now() > settle) break;
    std::this_thread::sleep_for(250ms);  // polling /proc; the service announces nothing here
  }
  long endRss = rssKb(pid);
  std::printf("end: %d descriptors (baseline %d), %ld threads (baseline %ld)\n", fds, baseFds,
              threadsNow, baseThreads);
  std::printf("RSS: %ld kB after warm-up, %ld kB at the end, %ld kB peak (%.1f%% growth)\n",
              warmRss, endRss, peakRss, 100.0 * (endRss - warmRss) / warmRss);
  if (fds != baseFds || threadsNow != baseThreads) {
    // What is left over: the descriptors and where every thread waits.
    std::string p = std::to_string(pid);
    std::printf("descriptors at the baseline:\n%s", baseListing.c_str());
    std::printf("descriptors now:\n");
    std::fflush(stdout);
    (void)!std::system(("ls -l /proc/" + p + "/fd").c_str());
    (void)!std::system(
        ("gdb -p " + p + " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)'")
            .c_str());
  }
  if (fds != baseFds) fail("descriptor count not back at baseline");
  if (threadsNow != baseThreads) fail("thread count not back at baseline");
  if (endRss > warmRss + warmRss / 10) fail("RSS grew by more than 10% after warm-up");

  service.signal(SIGTERM);
  std::optional<int> status = service.waitExit(30s);
  std::printf("exit status after SIGTERM: %d\n", status.value_or(-999));
  {
    std::lock_guard<std::mutex> lock(stats.mutex);
    double rate = static_cast<double>(stats.counts["http 204"]) / seconds;
    std::printf("control API: %.1f accepted requests per second (target 20)\n", rate);
    if (rate < 15) fail("the control API did not hold 20 requests per second");
  }
  if (status != 0) fail("SIGTERM did not end the service with 0");
  accepting = false;
  for (std::thread* t : {&threads[0], &threads[1], &threads[4]}) t->join();
  ::close(udpSinkFd);
  if (hasSanitizerReport(service.log().text())) fail("sanitizer report");

  {
    std::lock_guard<std::mutex> lock(stats.mutex);
    for (const auto& [what, n] : stats.counts) {
      std::printf("  %-60s %llu\n", what.c_str(), static_cast<unsigned long long>(n));
    }
  }
  {
    const char* logPath = std::getenv("SOAK_LOG");
    std::string path = logPath != nullptr && *logPath != '\0' ? logPath : "soak-service.log";
    std::ofstream out(path);
    for (const std::string& line : service.log().lines()) out << line << '\n';
    std::printf("service log: %zu lines in %s\n", service.log().lines().size(), path.c_str());
  }
  if (!ok) {
    std::vector<std::string> lines = service.log().lines();
    size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
    for (size_t i = from; i < lines.size(); ++i) std::printf("| %s\n", lines[i].c_str());
  }
  std::printf(ok ? "soak: PASS\n" : "soak: FAIL\n");
  return ok ? 0 : 1;
}
