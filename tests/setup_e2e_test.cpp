// The real binary with real configuration files and real UDP peers: namespaces built at start-up
// relay datagrams, bad namespaces end start-up, bad members are logged and skipped, and SIGTERM
// stops every namespace once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "harness.hpp"

using namespace testing_support;
using namespace fault_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A UDP socket of the test on loopback, closed at the end.
struct Peer {
  // The socket is opened when a Peer is built and closed by its destructor, so a test's peers last
  // exactly as long as its scope. port() asks the socket for the port it is bound to, and the
  // service's sender members are pointed at that port.
  int fd = udpSocket();
  ~Peer() { ::close(fd); }
  uint16_t port() const { return localPort(fd); }
};

// Sends SIGTERM and expects exit status 0. The service's log goes with a failure so that a bad
// shutdown can be read from the output.
void stopService(Service& service) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
}

}  // namespace

// One configuration holds two tree namespaces: fan relays downward from a receiving root, and
// funnel relays upward to a sending root. Every datagram comes from the one client socket, so the
// last check on it shows that nothing is echoed back.
TEST(SetupE2E, TreeRelaysRootToEverySinkLeafAndLeavesToTheRoot) {
  Peer out1, out2, collector, client;
  // These ports come from freeUdpPort rather than from Peers because the service binds them itself
  // as receivers. The test's Peers are only the places the service sends to.
  uint16_t rootPort = freeUdpPort();
  uint16_t sideIn = freeUdpPort();
  uint16_t upA = freeUdpPort();
  uint16_t upB = freeUdpPort();
  Config config;
  // Downward: a receiving root and two sending leaves, plus a leaf that only reads.
  config.add("fan", {{"topology", "tree"},
                     {"root", udpReceiver(rootPort)},
                     {"members",
                      {{"out1", udpSender(out1.port())},
                       {"out2", udpSender(out2.port())},
                       {"side", udpReceiver(sideIn)}}}});
  // Upward: a sending root and two receiving leaves.
  Json root = udpSender(collector.port());
  // Funnel's root is a sender to collector, so a datagram arriving at leaf a or leaf b is expected
  // to come out at collector.
  config.add("funnel", {{"topology", "tree"},
                        {"root", root},
                        {"members", {{"a", udpReceiver(upA)}, {"b", udpReceiver(upB)}}}});
  // No datagram is sent until waitReady succeeds, so every receiver of the service is in place
  // before traffic starts.
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  // One datagram sent to the root reaches both sender leaves. The side leaf is only a receiver and
  // gets nothing.
  sendUdp(client.fd, "127.0.0.1", rootPort, "down-1");
  EXPECT_EQ(recvUdp(out1.fd), "down-1");
  EXPECT_EQ(recvUdp(out2.fd), "down-1");
  // A leaf's datagram goes to the root only, which here is no sink: the leaves see the next
  // root datagram and nothing else.
  sendUdp(client.fd, "127.0.0.1", sideIn, "sideways");
  // Had "sideways" been relayed to the other leaves, out1 would read it before "down-2" and this
  // check would fail. The order of the reads is what tests the rule.
  sendUdp(client.fd, "127.0.0.1", rootPort, "down-2");
  EXPECT_EQ(recvUdp(out1.fd), "down-2");
  EXPECT_EQ(recvUdp(out2.fd), "down-2");

  sendUdp(client.fd, "127.0.0.1", upA, "up-a");
  sendUdp(client.fd, "127.0.0.1", upB, "up-b");
  // The two upward datagrams enter at different leaves and may reach collector in either order, so
  // they are sorted before comparing. value_or turns a datagram that never arrives into an empty
  // string, so the comparison fails cleanly.
  std::vector<std::string> up = {recvUdp(collector.fd).value_or(""),
                                 recvUdp(collector.fd).value_or("")};
  std::sort(up.begin(), up.end());
  EXPECT_EQ(up, (std::vector<std::string>{"up-a", "up-b"}));

  // The 300 ms wait on out1 gives late duplicates time to arrive. The checks that follow are
  // shorter because that time has already passed.
  EXPECT_TRUE(quietFor(out1.fd, 300ms)) << "each datagram once";
  EXPECT_TRUE(quietFor(collector.fd, 50ms));
  EXPECT_TRUE(quietFor(client.fd, 50ms)) << "nothing goes back to the sender";
  stopService(service);
}

// Two receivers and two senders in one bridge: a datagram entering at either receiver must reach
// both senders.
TEST(SetupE2E, BridgeRelaysAmongItsNodesAndNeverBackToTheSender) {
  Peer out1, out2, client;
  uint16_t inA = freeUdpPort();
  uint16_t inB = freeUdpPort();
  Config config;
  config.add("hub", {{"topology", "bridge"},
                     {"members",
                      {{"inA", udpReceiver(inA)},
                       {"inB", udpReceiver(inB)},
                       {"out1", udpSender(out1.port())},
                       {"out2", udpSender(out2.port())}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  // The receivers are fed in turn. A duplicate from the first round would be read in place of the
  // second round's text and fail the comparison.
  for (auto [port, text] : {std::pair{inA, "via-a"}, std::pair{inB, "via-b"}}) {
    sendUdp(client.fd, "127.0.0.1", port, text);
    EXPECT_EQ(recvUdp(out1.fd), text);
    EXPECT_EQ(recvUdp(out2.fd), text);
  }
  EXPECT_TRUE(quietFor(out1.fd, 300ms)) << "each datagram once";
  EXPECT_TRUE(quietFor(out2.fd, 50ms));
  EXPECT_TRUE(quietFor(client.fd, 50ms)) << "nothing goes back to the sender";
  stopService(service);
}

TEST(SetupE2E, BadMembersAreLoggedAndSkipped) {
  Peer out, client;
  uint16_t in = freeUdpPort();
  uint16_t idle = freeUdpPort();
  Config config;
  // Tcp is allowed with a null role list and udp with the sender role. The ftp member names an
  // unknown protocol, and idle is expected to be rejected as neither a source nor a sink. The in
  // and out members are valid and must still work.
  config.add("n", {{"topology", "bridge"},
                   {"allowedDynamicProtocolsWithRoles", {{"tcp", nullptr}, {"udp", {"sender"}}}},
                   {"members",
                    {{"ftp", {{"protocol", "ftp"}, {"protocolSettings", Json::object()}}},
                     {"idle", udpReceiver(idle, false)},
                     {"in", udpReceiver(in)},
                     {"out", udpSender(out.port())}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  LineLog& log = service.log();
  // indexOf is negative when a line is absent. Comparing the two indices checks that the
  // configuring line comes before the failure line, and a missing failure line fails the check.
  int configuring = log.indexOf("Configuring member ftp for namespace n...");
  ASSERT_GE(configuring, 0);
  EXPECT_LT(configuring, log.indexOf("Unable to add member ftp to namespace n: "
                                     "unsupported protocol: ftp"));
  // A count of exactly 1 shows the idle member is reported once and not again.
  EXPECT_EQ(log.count("Unable to add member idle to namespace n: "
                      "udp protocol-instance is neither a source nor a sink"),
            1u);

  // The valid members still relay, so a bad member does not take its namespace down.
  sendUdp(client.fd, "127.0.0.1", in, "still works");
  EXPECT_EQ(recvUdp(out.fd), "still works");
  stopService(service);
}

TEST(SetupE2E, NamespacesThatCannotBeBuiltEndStartUp) {
  Peer peer;
  Json sender = udpSender(peer.port());
  Json senderAsSource = sender;
  // This is a udp sender with useAsSource added. As the root of a tree it must act as a source,
  // which yields the Source-interface case below.
  senderAsSource["useAsSource"] = true;
  struct Case {
    const char* what;
    Json ns;
    std::string message;
  };
  // Each case is a namespace that must stop start-up, paired with the exact line the service
  // should log. The "Tree" case shows that topology names are matched with their case.
  const Case cases[] = {
      {"unknown topology",
       {{"topology", "ring"}, {"members", Json::object()}},
       "Unsupported Namespace kind for n: ring"},
      {"topology in the wrong case",
       {{"topology", "Tree"}, {"members", Json::object()}},
       "Unsupported Namespace kind for n: Tree"},
      {"tree without root",
       {{"topology", "tree"}, {"members", Json::object()}},
       "root: expected an object, but it is missing"},
      {"root that cannot be built",
       {{"topology", "tree"}, {"root", {{"protocol", "ftp"}}}, {"members", Json::object()}},
       "Unable to initialise root node for tree Namespace n: unsupported protocol: ftp"},
      {"root that cannot take its roles",
       {{"topology", "tree"}, {"root", senderAsSource}, {"members", Json::object()}},
       "Unable to initialise tree Namespace: "
       "udp protocol-instance does not implement the Source interface"},
      {"allowed protocols null",
       {{"topology", "bridge"},
        {"allowedDynamicProtocolsWithRoles", nullptr},
        {"members", Json::object()}},
       "allowedDynamicProtocolsWithRoles: expected an object, found null"},
      {"a role that is no text",
       {{"topology", "bridge"},
        {"allowedDynamicProtocolsWithRoles", {{"tcp", {"client", 5}}}},
        {"members", Json::object()}},
       "allowedDynamicProtocolsWithRoles.tcp[1]: expected a string, found a number"},
      {"member without protocol",
       {{"topology", "bridge"}, {"members", {{"m", {{"useAsSink", true}}}}}},
       "protocol: expected a string, but it is missing"},
      {"members missing",
       {{"topology", "bridge"}},
       "members: expected an object, but it is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.add("n", c.ns);
    Service service({"-config", config.mainFile()});
    // Status 2 marks a start-up that ended on configuration, which differs from the 0 of a SIGTERM
    // stop.
    EXPECT_EQ(service.waitExit(), 2);
    auto lines = service.log().lines();
    // The message must equal a whole log line, not merely appear inside a prefixed line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end())
        << "a line of its own, without the log prefix\n"
        << service.log().text();
    // No HTTP endpoint is prepared, so start-up ended before reaching that step.
    EXPECT_EQ(service.log().count("Preparing HTTP service endpoint..."), 0u);
  }
}

TEST(SetupE2E, SigtermStopsEveryNamespaceOnce) {
  Config config;
  config.add("alpha", {{"topology", "bridge"}, {"members", Json::object()}});
  config.add(
      "beta",
      {{"topology", "tree"}, {"root", udpReceiver(freeUdpPort())}, {"members", Json::object()}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  // Before SIGTERM, no namespace has been stopped.
  EXPECT_EQ(service.log().count("Stopping namespace"), 0u);
  stopService(service);
  LineLog& log = service.log();
  // After the stop, each namespace's stopping line must appear exactly once and after the shutdown
  // line.
  int shuttingDown = log.indexOf("Shutting down...");
  ASSERT_GE(shuttingDown, 0);
  for (const char* name : {"alpha", "beta"}) {
    std::string line = std::string("Stopping namespace ") + name + "...";
    EXPECT_EQ(log.count(line), 1u) << line;
    EXPECT_GT(log.indexOf(line), shuttingDown) << line;
  }
}

// The example configuration of the repository, run from the repository's root, is a working
// demo: among others a UDP tree that fans one receiver out to two senders, and a UDP bridge.
TEST(SetupE2E, ExampleConfigurationRelays) {
  // The test binds the example's fixed sink ports itself. If any is taken, it closes those it did
  // get and skips instead of failing.
  int fanLeft = udpSocket("127.0.0.1", 9001);
  int fanRight = udpSocket("127.0.0.1", 9002);
  int hubOut = udpSocket("127.0.0.1", 9111);
  if (fanLeft < 0 || fanRight < 0 || hubOut < 0) {
    for (int fd : {fanLeft, fanRight, hubOut}) {
      if (fd >= 0) ::close(fd);
    }
    GTEST_SKIP() << "the example's ports are in use";
  }
  Peer client;
  Service service({"-config", "examples/chanweave.json"}, sourceDir());
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  sendUdp(client.fd, "127.0.0.1", 9000, "hello tree");
  EXPECT_EQ(recvUdp(fanLeft), "hello tree");
  EXPECT_EQ(recvUdp(fanRight), "hello tree");
  sendUdp(client.fd, "127.0.0.1", 9100, "hello hub");
  EXPECT_EQ(recvUdp(hubOut), "hello hub");
  // Member errors are logged in the form "to namespace <name>: ...". No such line may appear for
  // the two namespaces this test uses.
  for (const char* ns : {"namespace fanout:", "namespace hub:"}) {
    EXPECT_EQ(service.log().count(ns), 0u) << service.log().text();
  }
  stopService(service);
  // These sinks are plain descriptors rather than Peers, so they are closed by hand.
  for (int fd : {fanLeft, fanRight, hubOut}) ::close(fd);
}
