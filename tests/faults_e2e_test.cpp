// Faults from outside, against the real binary: stream peers that reset, half-close, stall or
// vanish mid-write on every stream kind; a PTY link deleted under the service; a serial device
// that goes away; ports taken at start-up; SIGTERM with every queue full; a kill -9 followed by
// a restart with the same configuration. The service must survive each, keep relaying through
// what still works, and exit 0 on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fault_support.hpp"
#include "harness.hpp"
#include "terminal_support.hpp"

using namespace testing_support;
using namespace fault_support;
using namespace std::chrono_literals;

namespace {

void stopService(Service& service) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
  EXPECT_FALSE(hasSanitizerReport(service.log().text())) << service.log().text();
}

// A UDP socket of the test on loopback, closed at the end.
struct UdpPeer {
  int fd = udpSocket();
  ~UdpPeer() { ::close(fd); }
  uint16_t port() const { return localPort(fd); }
};

// Datagrams into the namespace until the stream peer sees the marker: a datagram that meets a
// full receive buffer may be dropped, so the ping is repeated.
bool pingReaches(int ingress, uint16_t inPort, int peer, const std::string& marker) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    sendUdp(ingress, "127.0.0.1", inPort, marker);
    if (readUntil(peer, seen, marker, 500ms)) return true;
  }
  return false;
}

// What the stream peer writes comes out of the UDP sink.
bool pongReaches(int peer, int egress, const std::string& marker) {
  writeAll(peer, marker);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> d = recvUdp(egress, 1s);
    if (d && d->find(marker) != std::string::npos) return true;
  }
  return false;
}

// 16 MiB of datagrams into the namespace, faster than a stalled peer takes them.
void flood(int ingress, uint16_t inPort) {
  std::string block(8192, 'x');
  for (int i = 0; i < 2048; ++i) sendUdp(ingress, "127.0.0.1", inPort, block);
}

enum class Fault { Reset, HalfClose, Stall, Vanish };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::Reset:
      return "Reset";
    case Fault::HalfClose:
      return "HalfClose";
    case Fault::Stall:
      return "Stall";
    default:
      return "VanishMidWrite";
  }
}

struct Case {
  StreamKind kind;
  Fault fault;
};

class StreamPeerFaults : public ::testing::TestWithParam<Case> {};

// A bridge of a UDP receiver (in), the stream member under test (both roles) and a UDP sender
// (out). The peer fails; the service logs it, keeps the namespace, and relays again with the
// next connection (or with the same one, once a stalled peer reads again).
TEST_P(StreamPeerFaults, ServiceRecoversAndRelaysAgain) {
  const Case c = GetParam();
  UdpPeer ingress, egress;
  uint16_t inPort = freeUdpPort();
  Config config;
  StreamPeer peer(c.kind, config.dir, "member", /*rcvbuf=*/4096);
  config.add("faults", {{"topology", "bridge"},
                        {"members",
                         {{"in", udpReceiver(inPort)},
                          {"peer", peer.entry(true, true)},
                          {"out", udpSender(egress.port())}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  int fd = peer.connect(service.log(), 1);
  ASSERT_GE(fd, 0) << service.log().text();
  ASSERT_TRUE(pingReaches(ingress.fd, inPort, fd, "ping-before")) << service.log().text();
  ASSERT_TRUE(pongReaches(fd, egress.fd, "pong-before")) << service.log().text();

  switch (c.fault) {
    case Fault::Reset: {
      // Data left unread makes even a Unix socket's close an abortive one.
      sendUdp(ingress.fd, "127.0.0.1", inPort, "left unread");
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1);
    }
      resetClose(fd);
      fd = -1;
      break;
    case Fault::HalfClose:
      ::shutdown(fd, SHUT_WR);
      // The end of the peer's stream ends the connection on the service's side too.
      EXPECT_TRUE(readsToEnd(fd)) << service.log().text();
      ::close(fd);
      fd = -1;
      break;
    case Fault::Stall:
      flood(ingress.fd, inPort);
      break;
    case Fault::Vanish: {
      flood(ingress.fd, inPort);
      // The service has been writing to the peer, which never read: go while it writes.
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (unreadBytes(fd) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // polling the socket's queue; no event tells this
      }
      EXPECT_GT(unreadBytes(fd), 0);
      ::close(fd);
      fd = -1;
      break;
    }
  }

  if (c.fault != Fault::Stall) {
    EXPECT_TRUE(service.waitFor(peer.readFailedLine())) << service.log().text();
    if (c.fault == Fault::HalfClose) {
      EXPECT_NE(service.log().text().find(": EOF"), std::string::npos) << service.log().text();
    }
    fd = peer.connect(service.log(), 2);
    ASSERT_GE(fd, 0) << service.log().text();
  }
  EXPECT_TRUE(pingReaches(ingress.fd, inPort, fd, "ping-after")) << service.log().text();
  EXPECT_TRUE(pongReaches(fd, egress.fd, "pong-after")) << service.log().text();
  ::close(fd);
  stopService(service);
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (StreamKind k : {StreamKind::TcpServer, StreamKind::TcpClient, StreamKind::UnixServer,
                       StreamKind::UnixClient}) {
    for (Fault f : {Fault::Reset, Fault::HalfClose, Fault::Stall, Fault::Vanish}) {
      cases.push_back({k, f});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, StreamPeerFaults, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kindName(info.param.kind)) +
                                  faultName(info.param.fault);
                         });

// The link is only a name: deleting it leaves the terminal working for whoever has it open. At
// shutdown the missing link is logged and the service still exits 0.
TEST(FaultsE2E, PtyLinkDeletedUnderTheService) {
  UdpPeer ingress, egress;
  uint16_t inPort = freeUdpPort();
  Config config;
  std::string link = config.dir.sub("tty0");
  config.add("pty", {{"topology", "bridge"},
                     {"members",
                      {{"in", udpReceiver(inPort)},
                       {"tty",
                        {{"protocol", "pty"},
                         {"protocolSettings", {{"path", link}}},
                         {"useAsSink", true},
                         {"useAsSource", true}}},
                       {"out", udpSender(egress.port())}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  ASSERT_TRUE(service.waitFor("Listening for data with buffer-size=1024 on PTY"));

  int tty = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  termios raw{};
  ::tcgetattr(tty, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(tty, TCSANOW, &raw);
  ASSERT_EQ(::unlink(link.c_str()), 0);

  EXPECT_TRUE(pingReaches(ingress.fd, inPort, tty, "ping-unlinked")) << service.log().text();
  EXPECT_TRUE(pongReaches(tty, egress.fd, "pong-unlinked")) << service.log().text();
  ::close(tty);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
  EXPECT_TRUE(service.waitFor("Unable to remove symlink for TTY " + link + ": "));
  EXPECT_FALSE(hasSanitizerReport(service.log().text()));
}

// A serial member on a terminal whose other end goes away: its reader ends, its next write fails
// and the bridge drops it; the other members go on.
TEST(FaultsE2E, SerialDeviceDisappears) {
  UdpPeer ingress, egress;
  uint16_t inPort = freeUdpPort();
  terminal_support::TestTerminal device;
  Config config;
  config.add("line", {{"topology", "bridge"},
                      {"members",
                       {{"in", udpReceiver(inPort)},
                        {"serial",
                         {{"protocol", "serial"},
                          {"protocolSettings", {{"path", device.slavePath()}}},
                          {"useAsSink", true},
                          {"useAsSource", true}}},
                        {"out", udpSender(egress.port())}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  ASSERT_TRUE(service.waitFor("Listening for data with buffer-size=65536 on serial path"));

  device.closeMaster();
  EXPECT_TRUE(service.waitFor("Unable to read from serial path " + device.slavePath() + ": "))
      << service.log().text();
  // The next chunk for the device fails to be written and removes the member.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool removed = false;
  while (!removed && std::chrono::steady_clock::now() < deadline) {
    sendUdp(ingress.fd, "127.0.0.1", inPort, "to the gone device");
    removed = service.waitFor("Removed node serial from bridge line", 500ms);
  }
  EXPECT_TRUE(removed) << service.log().text();
  EXPECT_TRUE(service.waitFor("Unable to write to serial path " + device.slavePath() + ": "));
  // The UDP pair still relays.
  sendUdp(ingress.fd, "127.0.0.1", inPort, "still here");
  bool relayed = false;
  while (!relayed) {
    std::optional<std::string> d = recvUdp(egress.fd, kWait);
    if (!d) break;
    relayed = d->find("still here") != std::string::npos;
  }
  EXPECT_TRUE(relayed) << service.log().text();
  stopService(service);
}

// Ports taken by someone else at start-up: a static member on one is logged and skipped, the
// control API on one is logged and the service runs without it, a tree's root on one is fatal.
TEST(FaultsE2E, PortsTakenAtStartUp) {
  uint16_t taken = 0;
  int holder = tcpListen("127.0.0.1", taken);
  ASSERT_GE(holder, 0);
  UdpPeer ingress, egress;
  uint16_t inPort = freeUdpPort();
  Json busyMember = {
      {"protocol", "tcp"},
      {"protocolSettings", {{"role", "server"}, {"host", "127.0.0.1"}, {"port", taken}}},
      {"useAsSink", true}};
  {
    Config config;
    config.add(
        "busy",
        {{"topology", "bridge"},
         {"members",
          {{"in", udpReceiver(inPort)}, {"busy", busyMember}, {"out", udpSender(egress.port())}}}});
    Service service(
        {"-config", config.mainFile({{"http", {{"host", "127.0.0.1"}, {"port", taken}}}})});
    ASSERT_TRUE(service.waitReady()) << service.log().text();
    std::string addr = "127.0.0.1:" + std::to_string(taken);
    EXPECT_TRUE(service.waitFor("Unable to listen on TCP address for " + addr + ": "));
    EXPECT_TRUE(service.waitFor("Unable to add member busy to namespace busy: "));
    EXPECT_TRUE(service.waitFor("HTTP server terminated:  ")) << service.log().text();
    sendUdp(ingress.fd, "127.0.0.1", inPort, "relayed anyway");
    std::optional<std::string> d = recvUdp(egress.fd);
    EXPECT_EQ(d.value_or(""), "relayed anyway") << service.log().text();
    stopService(service);
  }
  {
    Config config;
    config.add("rooted", {{"topology", "tree"}, {"root", busyMember}, {"members", Json::object()}});
    Service service({"-config", config.mainFile()});
    EXPECT_EQ(service.waitExit(), 2) << service.log().text();
    EXPECT_TRUE(service.waitFor("Unable to initialise root node for tree Namespace rooted: "));
  }
  ::close(holder);
}

// A stalled sink and a source that writes as fast as it can: every queue on the path fills,
// the source's own socket stops taking data, and SIGTERM still ends the service with 0 within
// three seconds. One bridge and one tree, each held up by its own stalled peer.
TEST(FaultsE2E, SigtermWithEveryQueueFull) {
  Config config;
  StreamPeer bridgeIn(StreamKind::TcpServer, config.dir, "bin");
  StreamPeer bridgeOut(StreamKind::UnixServer, config.dir, "bout");
  StreamPeer treeRoot(StreamKind::UnixServer, config.dir, "troot");
  StreamPeer treeLeaf(StreamKind::TcpServer, config.dir, "tleaf", /*rcvbuf=*/4096);
  config.add("b", {{"topology", "bridge"},
                   {"members",
                    {{"in", bridgeIn.entry(false, true)}, {"out", bridgeOut.entry(true, false)}}}});
  config.add("t", {{"topology", "tree"},
                   {"root", treeRoot.entry(false, true)},
                   {"members", {{"leaf", treeLeaf.entry(true, false)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  // Sinks first, so that the sources' chunks have somewhere to stall.
  int bOut = bridgeOut.connect(service.log(), 1);
  int tLeaf = treeLeaf.connect(service.log(), 1);
  ASSERT_GE(bOut, 0);
  ASSERT_GE(tLeaf, 0);
  int bIn = tcpConnect("127.0.0.1", bridgeIn.port());
  int tIn = unixConnect(treeRoot.path());
  ASSERT_GE(bIn, 0);
  ASSERT_GE(tIn, 0);

  // Write until each source socket has refused more for a whole second: back-pressure has
  // reached the source peers through every queue.
  std::string block(65536, 'q');
  for (int fd : {bIn, tIn}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) continue;
      ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the source never stalled";
    }
  }

  auto start = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  std::optional<int> status = service.waitExit(3s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << "took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms\n"
                       << service.log().text();
  if (!status) {
    service.signal(SIGKILL);
    service.waitExit();
  }
  EXPECT_FALSE(hasSanitizerReport(service.log().text()));
  for (int fd : {bIn, tIn, bOut, tLeaf}) ::close(fd);
}

// kill -9 leaves the Unix socket file and the PTY link behind. A restart with the same
// configuration refuses both members (logged; the rest runs); removing the two leftovers is
// what makes the next restart whole.
TEST(FaultsE2E, KillNineThenRestart) {
  UdpPeer ingress, egress;
  uint16_t inPort = freeUdpPort();
  Config config;
  StreamPeer unixServer(StreamKind::UnixServer, config.dir, "srv");
  StreamPeer tcpServer(StreamKind::TcpServer, config.dir, "tcp");
  std::string link = config.dir.sub("tty0");
  config.add(
      "k", {{"topology", "bridge"},
            {"members",
             {{"in", udpReceiver(inPort)},
              {"unix", unixServer.entry(true, true)},
              {"tcp", tcpServer.entry(true, true)},
              {"tty",
               {{"protocol", "pty"}, {"protocolSettings", {{"path", link}}}, {"useAsSink", true}}},
              {"out", udpSender(egress.port())}}}});
  std::string mainFile = config.mainFile();
  {
    Service service({"-config", mainFile});
    ASSERT_TRUE(service.waitReady()) << service.log().text();
    int u = unixServer.connect(service.log(), 1);
    int t = tcpServer.connect(service.log(), 1);
    ASSERT_GE(u, 0);
    ASSERT_GE(t, 0);
    ASSERT_TRUE(pingReaches(ingress.fd, inPort, u, "mid-traffic"));
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
      while (!stop) sendUdp(ingress.fd, "127.0.0.1", inPort, std::string(1000, 'k'));
    });
    std::string seen;
    readUntil(t, seen, "kkkk");
    service.signal(SIGKILL);
    EXPECT_EQ(service.waitExit(), -SIGKILL);
    stop = true;
    traffic.join();
    ::close(u);
    ::close(t);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(unixServer.path().c_str(), &st), 0) << "the socket file is left behind";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::lstat(link.c_str(), &st), 0) << "the PTY link is left behind";
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  {
    Service service({"-config", mainFile});
    ASSERT_TRUE(service.waitReady()) << service.log().text();
    EXPECT_TRUE(service.waitFor(
        "Refusing to clobber already-defined file with UNIX stream listener " + unixServer.path()));
    EXPECT_TRUE(service.waitFor(
        "Unable to add member unix to namespace k: unable to create UNIX stream listener"));
    // The link dangles (its terminal died with the process), so it passes the first check and
    // the new link cannot be made over it; if another program got the same terminal number
    // meanwhile, the link is live again and refused as existing.
    EXPECT_TRUE(service.waitFor("Unable to add member tty to namespace k: "))
        << service.log().text();
    EXPECT_TRUE(
        service.log().count("Unable to symlink TTY " + link + ": ") +
            service.log().count("Refusing to clobber already-defined file with PTY " + link) ==
        1)
        << service.log().text();
    // The TCP listener reuses its port at once.
    int t = tcpServer.connect(service.log(), 1);
    EXPECT_GE(t, 0) << service.log().text();
    if (t >= 0) ::close(t);
    stopService(service);
  }

  // The fix: remove the leftovers, then start again.
  ASSERT_EQ(::unlink(unixServer.path().c_str()), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  {
    Service service({"-config", mainFile});
    ASSERT_TRUE(service.waitReady()) << service.log().text();
    EXPECT_TRUE(service.waitFor("Added member unix to namespace k")) << service.log().text();
    EXPECT_TRUE(service.waitFor("Added member tty to namespace k")) << service.log().text();
    int u = unixServer.connect(service.log(), 1);
    ASSERT_GE(u, 0);
    EXPECT_TRUE(pingReaches(ingress.fd, inPort, u, "after-cleanup"));
    ::close(u);
    stopService(service);
  }
  struct stat gone {};
  EXPECT_NE(::lstat(unixServer.path().c_str(), &gone), 0)
      << "an orderly stop removes the socket file";
  EXPECT_NE(::lstat(link.c_str(), &gone), 0) << "an orderly stop removes the PTY link";
}

}  // namespace
