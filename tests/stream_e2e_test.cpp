// The real binary with stream members in its namespaces, talking to real TCP and Unix stream
// peers of the test: relaying between servers' clients, clients that wait for their servers, a
// stalled peer at shutdown, and the Unix server's socket file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fault_support.hpp"
#include "harness.hpp"

using namespace testing_support;
using namespace fault_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The useAsSink and useAsSource keys are written only when true, so a member with a false flag has
// no key at all.
Json member(const char* protocol, Json settings, bool sink, bool source) {
  Json entry = {{"protocol", protocol}, {"protocolSettings", std::move(settings)}};
  if (sink) entry["useAsSink"] = true;
  if (source) entry["useAsSource"] = true;
  return entry;
}
// By default a TCP member is both sink and source. The stalled test turns one of the two off.
Json tcpServer(uint16_t port, bool sink = true, bool source = true) {
  return member("tcp", {{"role", "server"}, {"host", "127.0.0.1"}, {"port", port}}, sink, source);
}
Json tcpClient(uint16_t port, bool sink = true, bool source = true) {
  return member("tcp", {{"role", "client"}, {"host", "127.0.0.1"}, {"port", port}}, sink, source);
}
// Unix stream members here always take both roles.
Json unixServer(const std::string& path) {
  return member("unix:stream", {{"role", "server"}, {"path", path}}, true, true);
}
Json unixClient(const std::string& path) {
  return member("unix:stream", {{"role", "client"}, {"path", path}}, true, true);
}

void stopService(Service& service) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
}

// Waits up to kWait for the socket to become readable, then reads one byte. Only a read returning
// 0 (the peer closed) counts as EOF; a timeout, a poll error or a data byte all give false.
bool seesEof(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

}  // namespace

TEST(StreamE2E, BridgeOfTwoTcpServersRelaysBetweenTheirClients) {
  uint16_t left = freeTcpPort();
  uint16_t right = freeTcpPort();
  Config config;
  config.add("chat", {{"topology", "bridge"},
                      {"members", {{"left", tcpServer(left)}, {"right", tcpServer(right)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  // Two clients connect to the left server and one to the right, so one server node has two
  // connections.
  int a1 = tcpConnect("127.0.0.1", left);
  int a2 = tcpConnect("127.0.0.1", left);
  int b = tcpConnect("127.0.0.1", right);
  // Waits for the consuming line of all three connections, so no write happens before every
  // connection is being read.
  ASSERT_TRUE(
      service.waitFor("Consuming TCP data with buffer-size=65536 from 127.0.0.1:", kWait, 3))
      << service.log().text();

  writeAll(a1, "from a1");
  EXPECT_EQ(readExactly(b, 7), "from a1");
  // a2 belongs to the same server node as a1, so a1's chunk must not reach it.
  EXPECT_TRUE(quietFor(a2, 200ms)) << "a node's chunks never go back to that node";
  writeAll(b, "from b");
  EXPECT_EQ(readExactly(a1, 6), "from b") << "every client of a server gets every chunk";
  EXPECT_EQ(readExactly(a2, 6), "from b");
  writeAll(a2, "from a2");
  EXPECT_EQ(readExactly(b, 7), "from a2");

  stopService(service);
  // The listener close only has to be logged. The close of a1's connection is found by a1's own
  // local port and must appear exactly once.
  EXPECT_TRUE(service.log().count(fmt::format("Closing TCP listener at 127.0.0.1:{}...", left)) >=
              1);
  EXPECT_EQ(
      service.log().count(fmt::format(
          "Closing TCP connection from 127.0.0.1:{} via 127.0.0.1:{}...", localPort(a1), left)),
      1u);
  // After shutdown every client must see EOF, not just a silent socket.
  for (int fd : {a1, a2, b}) {
    EXPECT_TRUE(seesEof(fd));
    ::close(fd);
  }
}

TEST(StreamE2E, ClientMembersRetryUntilTheirServersAppearThenRelay) {
  uint16_t port = freeTcpPort();
  Config config;
  // The socket path lies in the configuration's directory and does not exist yet, so the unix
  // client cannot connect at first.
  std::string path = config.dir.sub("later.sock");
  config.add("pair", {{"topology", "bridge"},
                      {"members", {{"tcp", tcpClient(port)}, {"unix", unixClient(path)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  // Both clients are expected to have failed at least twice before any server exists, which shows
  // they retry.
  ASSERT_TRUE(service.waitFor(
      fmt::format("Unable to establish TCP connection to 127.0.0.1:{}: ", port), kWait, 2));
  ASSERT_TRUE(
      service.waitFor("Unable to establish UNIX stream connection to " + path + ": ", kWait, 2));

  uint16_t listenPort = port;
  int tcpListener = tcpListen("127.0.0.1", listenPort);
  int unixListener = unixListen(path);
  ASSERT_GE(tcpListener, 0);
  ASSERT_GE(unixListener, 0);
  // The listeners are opened only now. Each accepts the connection its retrying client makes.
  int tcpPeer = acceptWithin(tcpListener);
  int unixPeer = acceptWithin(unixListener);
  ASSERT_GE(tcpPeer, 0);
  ASSERT_GE(unixPeer, 0);
  // Both consuming lines must appear before the first write, so neither chunk can arrive before
  // its connection is being read.
  ASSERT_TRUE(service.waitFor(
      fmt::format("Consuming TCP data with buffer-size=65536 from 127.0.0.1:{}...", port)));
  ASSERT_TRUE(
      service.waitFor("Consuming UNIX stream data with buffer-size=65536 from " + path + "..."));

  writeAll(tcpPeer, "over tcp");
  EXPECT_EQ(readExactly(unixPeer, 8), "over tcp");
  writeAll(unixPeer, "over unix");
  EXPECT_EQ(readExactly(tcpPeer, 9), "over unix");

  stopService(service);
  EXPECT_TRUE(seesEof(tcpPeer));
  EXPECT_TRUE(seesEof(unixPeer));
  for (int fd : {tcpPeer, unixPeer, tcpListener, unixListener}) ::close(fd);
}

// A sink whose peer stops reading backs the whole namespace up to the test's own writes; SIGTERM
// must still stop the service.
enum class StalledSink { TcpClientsServer, TcpServersClient };

// gtest uses this overload to print the parameter in failure messages.
void PrintTo(StalledSink sink, std::ostream* os) {
  *os << (sink == StalledSink::TcpClientsServer ? "a TCP client's server"
                                                : "a TCP server's client");
}

class StreamE2EStalled : public ::testing::TestWithParam<StalledSink> {};

TEST_P(StreamE2EStalled, ShutdownIsNotHeldUpByAPeerThatStoppedReading) {
  uint16_t in = freeTcpPort();
  uint16_t out = freeTcpPort();
  Config config;
  int listener = -1;
  // For a client sink, the test listens on out before the service starts. The service's client
  // then connects to a server that accepts and never reads.
  if (GetParam() == StalledSink::TcpClientsServer) {
    uint16_t listenPort = out;
    listener = tcpListen("127.0.0.1", listenPort);
    ASSERT_GE(listener, 0);
  }
  // out only sinks and in only sources, so data flows one way, from the feeder to the stalled
  // peer.
  Json sink = GetParam() == StalledSink::TcpClientsServer ? tcpClient(out, true, false)
                                                          : tcpServer(out, true, false);
  config.add("jam", {{"topology", "bridge"},
                     {"members", {{"in", tcpServer(in, false, true)}, {"out", sink}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  // The stalled socket is never read, so the service's writes to it back up.
  int stalled = GetParam() == StalledSink::TcpClientsServer ? acceptWithin(listener)
                                                            : tcpConnect("127.0.0.1", out);
  ASSERT_GE(stalled, 0);
  int feeder = tcpConnect("127.0.0.1", in);
  ASSERT_GE(feeder, 0);
  // Both connections must be consuming before the feeder starts writing.
  ASSERT_TRUE(service.waitFor("Consuming TCP data with buffer-size=65536 from", kWait, 2))
      << service.log().text();

  // Write until the service stops taking: every queue between the two peers is full.
  ::fcntl(feeder, F_SETFL, ::fcntl(feeder, F_GETFL) | O_NONBLOCK);
  // Sends 1 MiB blocks without blocking. It stops once no room appears for two seconds, or after 2
  // GiB (2 << 30) has gone through, which counts as no jam.
  std::string block(1 << 20, 'j');
  size_t written = 0;
  bool jammed = false;
  while (!jammed && written < (size_t{2} << 30)) {
    ssize_t n = ::send(feeder, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    pollfd p{feeder, POLLOUT, 0};
    jammed = ::poll(&p, 1, 2000) == 0;  // no room for two seconds: the pipeline has stopped
  }
  // Reaching the 2 GiB cap means the data was drained somewhere, so the test cannot check a
  // stalled shutdown.
  ASSERT_TRUE(jammed) << written << " bytes went through a peer that never reads";

  // SIGTERM is sent while every buffer is full. A clean exit of 0 shows the stalled peer does not
  // hold up shutdown.
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
  for (int fd : {stalled, feeder, listener}) {
    if (fd >= 0) ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, StreamE2EStalled,
                         ::testing::Values(StalledSink::TcpClientsServer,
                                           StalledSink::TcpServersClient),
                         [](const ::testing::TestParamInfo<StalledSink>& info) {
                           // The generator names each instance by its parameter so that test names
                           // stay readable.
                           return info.param == StalledSink::TcpClientsServer ? "TcpClientsServer"
                                                                              : "TcpServersClient";
                         });

TEST(StreamE2E, UnixServerMembersKeepOffExistingFilesAndRemoveTheirOwnAtShutdown) {
  Config config;
  // taken is a regular file with text in it, while own's path does not exist until the service
  // creates it.
  std::string taken = config.dir.write("taken", "not a socket");
  std::string own = config.dir.sub("own.sock");
  // shouting uses the role "Client" and is rejected as having no TCP role, so roles are matched
  // with their case. portless uses 65536, one past the largest 16-bit port, and is reported as
  // having no port.
  config.add(
      "files",
      {{"topology", "bridge"},
       {"members",
        {{"taken", unixServer(taken)},
         {"own", unixServer(own)},
         {"shouting", member("tcp", {{"role", "Client"}, {"host", "x"}, {"port", 1}}, true, true)},
         {"portless",
          member("tcp", {{"role", "client"}, {"host", "x"}, {"port", 65536}}, true, true)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  EXPECT_EQ(service.log().count(
                "Refusing to clobber already-defined file with UNIX stream listener " + taken),
            1u);
  EXPECT_EQ(
      service.log().count(
          "Unable to add member taken to namespace files: unable to create UNIX stream listener"),
      1u);
  EXPECT_EQ(service.log().count(
                "Unable to add member shouting to namespace files: no TCP role specified"),
            1u);
  EXPECT_EQ(service.log().count("Unable to add member portless to namespace files: no port "
                                "specified for outbound TCP traffic"),
            1u);

  // Only own's listener created its file, and that file must be a socket.
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  int peer = unixConnect(own);
  ASSERT_GE(peer, 0);
  // The test's unnamed client socket is logged as @.
  EXPECT_TRUE(service.waitFor("Accepted UNIX stream connection from @ via " + own));

  stopService(service);
  EXPECT_TRUE(seesEof(peer));
  // The socket file is gone after shutdown, but the taken file must still hold its original text.
  EXPECT_FALSE(std::filesystem::exists(own)) << "the socket file goes with its listener";
  std::ifstream kept(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a socket");
  ::close(peer);
}

TEST(StreamE2E, ExampleChatRelaysBetweenTwoTcpSessions) {
  // Each example port is probed by listening on it and closing at once. A failed listen means the
  // port is taken, and the test is skipped.
  for (uint16_t port : {9200, 9201}) {
    uint16_t probe = port;
    int fd = tcpListen("127.0.0.1", probe);
    if (fd < 0) GTEST_SKIP() << "the example's ports are in use";
    ::close(fd);
  }
  Service service({"-config", "examples/chanweave.json"}, sourceDir());
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  // Alice and bob connect to the example's two TCP members, and each must read the other's line
  // byte for byte.
  int alice = tcpConnect("127.0.0.1", 9200);
  int bob = tcpConnect("127.0.0.1", 9201);
  ASSERT_TRUE(
      service.waitFor("Consuming TCP data with buffer-size=65536 from 127.0.0.1:", kWait, 2));
  writeAll(alice, "hi bob\n");
  EXPECT_EQ(readExactly(bob, 7), "hi bob\n");
  writeAll(bob, "hi alice\n");
  EXPECT_EQ(readExactly(alice, 9), "hi alice\n");
  stopService(service);
  ::close(alice);
  ::close(bob);
}
