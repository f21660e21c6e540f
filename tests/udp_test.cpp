/*
 * Tests for the UDP receiver and sender endpoints and for the settings parser that builds them.
 * Each test makes endpoints through NewProtocolUDPReceiver, NewProtocolUDPSender or
 * protocolInstanceFromConfigUDP and drives them with plain loopback sockets from the harness.
 * Results are checked in four places: chunks taken from the receiver's queue, datagrams arriving
 * at test sockets, lines caught by LogCapture, and counts of open descriptors. Tests often wait
 * for the reader's "Consuming"/"Discarding" line before relying on it. After closing a receiver
 * they wait for its "Unable to read" line, because the reader thread is what lets go of the socket
 * and its port.
 */
#include "protocols/udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "route/setup.hpp"

using namespace chanweave;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// dynamic_pointer_cast yields null when the protocol is not a receiver, so callers assert on the
// result before using it.
std::shared_ptr<ProtocolUDPReceiver> asReceiver(const ProtocolPtr& p) {
  return std::dynamic_pointer_cast<ProtocolUDPReceiver>(p);
}
std::shared_ptr<ProtocolUDPSender> asSender(const ProtocolPtr& p) {
  return std::dynamic_pointer_cast<ProtocolUDPSender>(p);
}

// Builds deterministic letters, for example i=0 gives 'a' and i=1 gives 'h'. The i/251 term shifts
// the cycle every 251 bytes: i=251 gives (1757+1)%26=16, 'q' instead of 'p'. The bytes are
// therefore not simply periodic, and a datagram joined at the wrong offset shows up as a mismatch.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A test socket that closes itself.
struct Socket {
  // May be negative when socket creation failed; the destructor then closes nothing.
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // The port the system actually bound, which tests use as a destination or as an expected remote
  // port.
  uint16_t port() const { return localPort(fd); }
};

// One datagram with the port it came from.
struct Datagram {
  std::string data;
  uint16_t fromPort = 0;
};
// Waits with poll, then reads one whole datagram into a 64 KiB buffer, which is large enough for
// any UDP payload. Returns nullopt on timeout, on poll error or when recvfrom fails.
std::optional<Datagram> recvDatagram(int fd, std::chrono::milliseconds timeout = kWait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Datagram d;
  d.data.resize(65536);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n =
      ::recvfrom(fd, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<size_t>(n));
  // The port field sits at a different place in IPv4 and IPv6 addresses and is in network byte
  // order, hence the family check and ntohs.
  d.fromPort = ntohs(from.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&from)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
  return d;
}

// Takes one chunk, waiting at most kWait; nullopt when the queue ended or nothing came.
std::optional<ChunkPtr> takeChunk(const ChunkQueuePtr& q) {
  // The result and the promise are shared with the detached thread. If the wait times out, the
  // thread stays blocked in take() but still writes into live objects. The outer optional is only
  // filled once take() returns; the inner one is what take() gave, empty when the queue has ended.
  auto result = std::make_shared<std::optional<std::optional<ChunkPtr>>>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([q, result, done] {
    *result = q->take();
    done->set_value();
  }).detach();
  // A timeout and an ended queue both give nullopt; tests that must tell them apart also check
  // closed().
  if (f.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return **result;
}

// Ports are doubles because the parser reads numbers as floats, which lets tests hand in
// fractional ports.
Json senderSettings(std::vector<std::pair<std::string, double>> destinations) {
  Json list = Json::array();
  for (auto& [host, port] : destinations) list.push_back({{"host", host}, {"port", port}});
  return {{"role", "sender"}, {"host", "127.0.0.1"}, {"destinations", list}};
}

// Lists every open descriptor 0 to 1023 with its target, only for failure messages. readlink does
// not add a terminator, so n bytes are copied and one byte of the buffer is kept spare.
std::string fdListing() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) out += std::to_string(fd) + " -> " + std::string(target, n) + "\n";
  }
  return out;
}

}  // namespace

// A receiver is only a source, a sender only a sink, and both report the protocol name "udp".
TEST(UDPEndpoint, ProtocolAndContracts) {
  uint16_t port = freeUdpPort();
  auto r = NewProtocolUDPReceiver("127.0.0.1", port);
  ASSERT_FALSE(r.err) << r.err.message();
  auto s = NewProtocolUDPSender("127.0.0.1", 0, {{"127.0.0.1", port}});
  ASSERT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(r.value->GetProtocol(), "udp");
  EXPECT_EQ(s.value->GetProtocol(), "udp");
  EXPECT_EQ(asSink(r.value.get()), nullptr) << "a receiver is not a sink";
  EXPECT_EQ(asSource(s.value.get()), nullptr) << "a sender is not a source";
  // Each call returns the same queue object, so any holder of it sees the same chunks.
  EXPECT_EQ(r.value->GetChunkSource(), r.value->GetChunkSource());
  r.value->Close();
  s.value->Close();
}

TEST(UDPEndpoint, ZeroByteDatagramGivesEmptyChunkWithOrigin) {
  LogCapture log;
  uint16_t port = freeUdpPort();
  auto r = NewProtocolUDPReceiver("127.0.0.1", port);
  ASSERT_FALSE(r.err) << r.err.message();
  // Waits until the reader announces itself at the bound address before the peer sends.
  EXPECT_TRUE(log.waitFor(fmt::format("Consuming UDP data at 127.0.0.1:{}...", port)));
  Socket peer(udpSocket());
  // The empty datagram is followed by "after", to show it neither stalls the reader nor is
  // dropped, and that order is kept.
  sendUdp(peer.fd, "127.0.0.1", port, "");
  sendUdp(peer.fd, "127.0.0.1", port, "after");
  auto first = takeChunk(r.value->GetChunkSource());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 0u);
  // The origin carries both ends: the bound local address and the peer's address with its own
  // port.
  const ChunkOriginUDP* origin = (*first)->origin().as<ChunkOriginUDP>();
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ((*first)->origin().GetProtocol(), "udp");
  EXPECT_EQ(origin->LocalAddr.text(), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(origin->RemoteAddr.text(), fmt::format("127.0.0.1:{}", peer.port()));
  auto second = takeChunk(r.value->GetChunkSource());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::string((*second)->data().begin(), (*second)->data().end()), "after");
  r.value->Close();
}

TEST(UDPEndpoint, WildcardReceiverServesBothFamilies) {
  struct Case {
    std::string host;
  };
  for (const Case& c : {Case{""}, Case{"0.0.0.0"}, Case{"[::]"}}) {
    SCOPED_TRACE("host '" + c.host + "'");
    LogCapture log;
    uint16_t port = freeUdpPort();
    auto r = NewProtocolUDPReceiver(c.host, port);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value->localAddr().text(), fmt::format("[::]:{}", port));
    EXPECT_TRUE(log.waitFor(fmt::format("Consuming UDP data at [::]:{}...", port)));

    Socket v4(udpSocket());
    sendUdp(v4.fd, "127.0.0.1", port, "four");
    auto c4 = takeChunk(r.value->GetChunkSource());
    ASSERT_TRUE(c4 && *c4);
    const auto* o4 = (*c4)->origin().as<ChunkOriginUDP>();
    EXPECT_EQ(o4->LocalAddr.text(), fmt::format("[::]:{}", port));
    EXPECT_EQ(o4->RemoteAddr.text(), fmt::format("127.0.0.1:{}", v4.port()));

    // A raw IPv6 socket, because the harness sends over IPv4; it sends from ::1.
    Socket v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::sendto(v6.fd, "six", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    auto c6 = takeChunk(r.value->GetChunkSource());
    ASSERT_TRUE(c6 && *c6);
    EXPECT_EQ((*c6)->size(), 3u);
    EXPECT_EQ((*c6)->origin().as<ChunkOriginUDP>()->RemoteAddr.text(),
              fmt::format("[::1]:{}", v6.port()));
    r.value->Close();
  }
}

// Datagram sizes at the receiving end, per destination, in order; the same socket listed twice
// shows that a destination gets all of a chunk before the next one gets any.
TEST(UDPEndpoint, SendSplitsAt65467DestinationByDestination) {
  // Expected datagram sizes for one chunk at one destination.
  struct Case {
    size_t size;
    std::vector<size_t> datagrams;
  };
  // Chunks are split into datagrams of at most 65467 bytes. For example, 200000 = 3×65467 + 3599
  // and 100000 = 65467 + 34533.
  const Case cases[] = {
      {1, {1}},
      {65467, {65467}},
      {65468, {65467, 1}},
      {100000, {65467, 34533}},
      {200000, {65467, 65467, 65467, 3599}},
  };
  Socket a(udpSocket());
  Socket b(udpSocket());
  // Asks for a large receive buffer so that all copies for a and b can wait unread while the test
  // reads them one destination at a time.
  int big = 4 << 20;
  for (int fd : {a.fd, b.fd}) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // a is listed twice, so it must get two complete copies in sequence before b gets its one.
  auto s = NewProtocolUDPSender(
      "127.0.0.1", 0, {{"127.0.0.1", a.port()}, {"127.0.0.1", a.port()}, {"127.0.0.1", b.port()}});
  ASSERT_FALSE(s.err) << s.err.message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes = pattern(c.size);
    ChunkPtr chunk = makeChunk(bytes);
    EXPECT_FALSE(s.value->Send(chunk));
    for (int fd : {a.fd, b.fd}) {
      // The first copy must arrive fully before the second; interleaving would break the size
      // order checked below.
      int copies = fd == a.fd ? 2 : 1;
      for (int copy = 0; copy < copies; ++copy) {
        std::string joined;
        for (size_t want : c.datagrams) {
          auto d = recvDatagram(fd);
          ASSERT_TRUE(d) << "missing datagram";
          EXPECT_EQ(d->data.size(), want);
          joined += d->data;
        }
        EXPECT_EQ(joined, bytes);
      }
      // Confirms that no extra datagram arrived beyond the expected copies.
      EXPECT_TRUE(quietFor(fd, 50ms)) << "more datagrams than expected";
    }
    // Sending reads the chunk without changing its size.
    EXPECT_EQ(chunk->size(), c.size) << "the chunk is left as it was";
  }
  s.value->Close();
}

TEST(UDPEndpoint, EmptyChunkSendsNothing) {
  Socket a(udpSocket());
  auto s = NewProtocolUDPSender("127.0.0.1", 0, {{"127.0.0.1", a.port()}});
  ASSERT_FALSE(s.err);
  // An empty chunk is accepted without error but produces no datagram; the next datagram seen is
  // "x".
  EXPECT_FALSE(s.value->Send(makeChunk("")));
  EXPECT_FALSE(s.value->Send(makeChunk("x")));
  auto d = recvDatagram(a.fd);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "x") << "the empty chunk must not have produced a datagram";
  s.value->Close();
}

TEST(UDPEndpoint, FailingDestinationIsSkippedAndLoggedOnce) {
  LogCapture log;
  Socket a(udpSocket());
  Socket c(udpSocket());
  // Port 0 is a destination the system refuses to send to.
  auto s = NewProtocolUDPSender(
      "127.0.0.1", 0, {{"127.0.0.1", a.port()}, {"127.0.0.1", 0}, {"127.0.0.1", c.port()}});
  ASSERT_FALSE(s.err) << s.err.message();
  std::string bytes = pattern(100000);
  // Send reports no error even though one destination failed; the other destinations still get
  // both datagrams of the chunk.
  EXPECT_FALSE(s.value->Send(makeChunk(bytes))) << "Send succeeds whatever failed";
  for (int fd : {a.fd, c.fd}) {
    auto d1 = recvDatagram(fd);
    auto d2 = recvDatagram(fd);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(d1->data + d2->data, bytes);
  }
  // One log line for the failing destination, although the chunk took two datagrams.
  EXPECT_EQ(log.count("Unable to send data via UDP to"), 1u);
  // The line has the form "<prefix><host>:<port>:" followed by two spaces and the error text.
  int at = log.indexOf("Unable to send data via UDP to 127.0.0.1:0:  ");
  ASSERT_GE(at, 0) << log.text();
  // The text after the prefix must not be empty, so the system's error is included.
  EXPECT_GT(message(log.lines()[at]).size(),
            std::string("Unable to send data via UDP to 127.0.0.1:0:  ").size());
  s.value->Close();
}

TEST(UDPEndpoint, ClosingReceiverLogsOnceAndEndsQueueAfterQueuedChunks) {
  LogCapture log;
  uint16_t port = freeUdpPort();
  auto r = NewProtocolUDPReceiver("127.0.0.1", port);
  ASSERT_FALSE(r.err);
  ChunkQueuePtr q = r.value->GetChunkSource();
  Socket peer(udpSocket());
  for (const char* text : {"one", "two", "three"}) sendUdp(peer.fd, "127.0.0.1", port, text);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls until the reader has queued all three datagrams, so that Close happens while chunks are
  // still pending.
  while (q->size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(q->size(), 3u);
  r.value->Close();
  // Closing surfaces in the reader as a failed read, which it logs once.
  std::string line = fmt::format("Unable to read from UDP socket at 127.0.0.1:{}: ", port);
  EXPECT_TRUE(log.waitFor(line));
  // Chunks queued before the close still come out, in order, before the queue ends.
  for (const char* text : {"one", "two", "three"}) {
    auto c = takeChunk(q);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(std::string((*c)->data().begin(), (*c)->data().end()), text);
  }
  // Together with the next check this shows an ended queue, not a timeout.
  EXPECT_FALSE(takeChunk(q)) << "the queue ends after the queued chunks";
  EXPECT_TRUE(q->closed());
  r.value->Close();  // a second close does nothing
  // The second close adds no second copy of the read-failure line.
  EXPECT_FALSE(log.waitFor(line, 200ms, 2));
  EXPECT_EQ(log.count(line), 1u);
}

TEST(UDPEndpoint, SenderCloseEndsDiscardSilentlyAndLaterSendStillSucceeds) {
  LogCapture log;
  Socket a(udpSocket());
  Socket b(udpSocket());
  auto s = NewProtocolUDPSender("127.0.0.1", 0, {{"127.0.0.1", a.port()}, {"127.0.0.1", b.port()}});
  ASSERT_FALSE(s.err);
  // Binding port 0 makes the system choose a port; it must be known and nonzero.
  uint16_t own = s.value->localAddr().port();
  ASSERT_NE(own, 0);
  // A sender also reads its socket, but only to throw the data away, as the "Discarding" line
  // says.
  EXPECT_TRUE(log.waitFor(fmt::format("Discarding UDP data at 127.0.0.1:{}...", own)));
  // Whatever arrives at the sender is read and dropped.
  sendUdp(a.fd, "127.0.0.1", own, "ignored");
  s.value->Close();
  s.value->Close();
  // After Close, Send still returns no error; the failure shows only as one log line per
  // destination, two here.
  EXPECT_FALSE(s.value->Send(makeChunk("late")));
  EXPECT_EQ(log.count("Unable to send data via UDP to"), 2u);
  // The closed sender's discarding reader logs no read failure, unlike a receiver's.
  EXPECT_EQ(log.count("Unable to read from UDP socket"), 0u);
  EXPECT_TRUE(quietFor(a.fd, 50ms));
}

TEST(UDPEndpoint, SenderWithoutHostOrPortSendsFromAFreeWildcardPort) {
  LogCapture log;
  Socket a(udpSocket());
  ProtocolPtr p;
  // No host and no port, so the sender binds the IPv6 wildcard on a port the system chooses.
  Json settings = {{"role", "sender"},
                   {"destinations", {{{"host", "127.0.0.1"}, {"port", a.port()}}}}};
  auto res = protocolInstanceFromConfigUDP(settings);
  ASSERT_FALSE(res.err) << res.err.message();
  auto s = asSender(res.value);
  ASSERT_TRUE(s);
  uint16_t own = s->localAddr().port();
  EXPECT_NE(own, 0);
  EXPECT_EQ(s->localAddr().text(), fmt::format("[::]:{}", own));
  EXPECT_TRUE(log.waitFor(fmt::format("Discarding UDP data at [::]:{}...", own)));
  EXPECT_FALSE(s->Send(makeChunk("hello")));
  auto d = recvDatagram(a.fd);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "hello");
  // Datagrams leave from the bound socket, so their source port equals the sender's local port.
  EXPECT_EQ(d->fromPort, own);
  s->Close();
}

TEST(UDPSettings, ReceiverPortIsRoundedThenCutTo16Bits) {
  struct Case {
    double port;
    uint16_t bound;
  };
  uint16_t p = freeUdpPort();
  // For example, with p=5000, 4999.5 rounds away from zero to 5000. 65536+p keeps only its low 16
  // bits, giving p, and 65537 becomes 1.
  const Case cases[] = {
      {p - 0.5, p},  // halves away from zero
      {p + 0.49, p},
      {65536.0 + p, p},  // low 16 bits
      {65537, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    LogCapture log;
    auto res = protocolInstanceFromConfigUDP(
        {{"role", "receiver"}, {"host", "127.0.0.1"}, {"port", c.port}});
    ASSERT_FALSE(res.err) << res.err.message();
    auto r = asReceiver(res.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->localAddr().port(), c.bound);
    r->Close();
    // The port is free again once the reader has let go of the socket.
    EXPECT_TRUE(log.waitFor("Unable to read from UDP socket"));
  }
}

TEST(UDPSettings, DestinationPortIsTruncatedThenCutTo16Bits) {
  Socket a(udpSocket());
  uint16_t p = a.port();
  // Destination ports are truncated, not rounded: p+0.9 and p+0.5 give p. 196608+p+0.99 truncates
  // to 196608+p, whose low 16 bits are p.
  for (double port : {p + 0.9, p + 0.5, 65536.0 * 3 + p + 0.99}) {
    SCOPED_TRACE(port);
    auto res = protocolInstanceFromConfigUDP(senderSettings({{"127.0.0.1", port}}));
    ASSERT_FALSE(res.err) << res.err.message();
    auto s = asSender(res.value);
    EXPECT_FALSE(s->Send(makeChunk("to p")));
    auto d = recvDatagram(a.fd);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, "to p");
    s->Close();
  }
}

TEST(UDPSettings, ReturnedFailures) {
  struct Case {
    std::string name;
    Json settings;
    std::string error;
  };
  // Any port that ends up 0 fails: missing, null, 0, 0.4 rounded down, and 65536 cut to its low 16
  // bits.
  const std::string noPort = "no port specified for inbound UDP traffic";
  // The role must be exactly "receiver" or "sender"; any other text, including a different case,
  // returns the role error.
  const Case cases[] = {
      {"port missing", {{"role", "receiver"}}, noPort},
      {"port null", {{"role", "receiver"}, {"port", nullptr}}, noPort},
      {"port 0", {{"role", "receiver"}, {"port", 0}}, noPort},
      {"port rounds to 0", {{"role", "receiver"}, {"port", 0.4}}, noPort},
      {"port 65536", {{"role", "receiver"}, {"port", 65536}}, noPort},
      {"role upper case", {{"role", "Receiver"}, {"port", 9}}, "no UDP role specified"},
      {"role shouting",
       {{"role", "SENDER"}, {"destinations", Json::array()}},
       "no UDP role specified"},
      {"role empty", {{"role", ""}}, "no UDP role specified"},
      {"no destinations",
       {{"role", "sender"}, {"destinations", Json::array()}},
       "no destinations specified for outbound UDP traffic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = protocolInstanceFromConfigUDP(c.settings);
    EXPECT_FALSE(res.value);
    EXPECT_EQ(res.err.message(), c.error);
  }
}

// Wrong types are raised as ConfigFailure instead of being returned in err.
TEST(UDPSettings, RaisedConfigurationFailures) {
  struct Case {
    std::string name;
    Json settings;
    std::string message;  // a part of the failure's message
  };
  Json goodDest = {{{"host", "127.0.0.1"}, {"port", 9}}};
  const Case cases[] = {
      {"role missing", {{"port", 9}}, "role"},
      {"role null", {{"role", nullptr}, {"port", 9}}, "role"},
      {"role not text", {{"role", 1}, {"port", 9}}, "role"},
      {"port not a number",
       {{"role", "receiver"}, {"port", "9000"}},
       "Supplied f64 value '9000' was not a float64"},
      // The port is read before the role.
      {"port before role", {{"port", true}}, "Supplied f64 value 'true' was not a float64"},
      {"destinations missing", {{"role", "sender"}}, "destinations"},
      {"destinations not array",
       {{"role", "sender"}, {"destinations", Json::object()}},
       "destinations"},
      {"element not object",
       {{"role", "sender"}, {"destinations", {"127.0.0.1:9"}}},
       "destinations"},
      {"element host missing", {{"role", "sender"}, {"destinations", {{{"port", 9}}}}}, "host"},
      {"element host not text",
       {{"role", "sender"}, {"destinations", {{{"host", 1}, {"port", 9}}}}},
       "host"},
      {"element port missing", {{"role", "sender"}, {"destinations", {{{"host", "a"}}}}}, "port"},
      {"element port text",
       {{"role", "sender"}, {"destinations", {{{"host", "a"}, {"port", "9"}}}}},
       "port"},
      // A bad later element raises even though the earlier ones were fine.
      {"second element bad",
       {{"role", "sender"}, {"destinations", {goodDest[0], 5}}},
       "destinations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto res = protocolInstanceFromConfigUDP(c.settings);
      // Reaching this line means nothing was thrown.
      ADD_FAILURE() << "expected a configuration failure, got: " << res.err.message();
    } catch (const ConfigFailure& f) {
      EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
    }
  }
}

TEST(UDPSettings, ReceiverIgnoresDestinationsAndHostOfOtherTypeIsEmpty) {
  uint16_t p = freeUdpPort();
  // For a receiver the destinations are never read, and a host that is not text counts as empty.
  auto res = protocolInstanceFromConfigUDP(
      {{"role", "receiver"}, {"host", 12}, {"port", p}, {"destinations", "nonsense"}});
  ASSERT_FALSE(res.err) << res.err.message();
  auto r = asReceiver(res.value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->localAddr().text(), fmt::format("[::]:{}", p))
      << "a host that is not text binds the wildcard";
  r->Close();
}

TEST(UDPSettings, UnresolvableDestinationFailsAfterItsLineWithoutOpeningASocket) {
  LogCapture log;
  // Resolution fails before any socket is opened, so the descriptor count must not change.
  int before = openDescriptorCount();
  // An IPv6 literal needs brackets once the port is joined to it.
  auto res = protocolInstanceFromConfigUDP(
      senderSettings({{"127.0.0.1", 9}, {"::1", 9}, {"127.0.0.1", 10}}));
  ASSERT_TRUE(res.err);
  EXPECT_FALSE(res.value);
  EXPECT_EQ(openDescriptorCount(), before);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  std::string line = message(log.lines()[0]);
  std::string prefix = "Unable to resolve UDP address for ::1:9:  ";
  // The log line is the prefix, two spaces, then exactly the returned error message.
  EXPECT_EQ(line, prefix + res.err.message());
  EXPECT_EQ(log.count("127.0.0.1:10"), 0u) << "later destinations are not resolved";
}

TEST(UDPSettings, UnresolvableLocalAddressOfSender) {
  LogCapture log;
  int before = openDescriptorCount();
  Json settings = senderSettings({{"127.0.0.1", 9}});
  // The same joining problem applies to the sender's own local address.
  settings["host"] = "::1";
  settings["port"] = 7;
  auto res = protocolInstanceFromConfigUDP(settings);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(openDescriptorCount(), before);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(message(log.lines()[0]),
            "Unable to resolve local UDP address for ::1:7:  " + res.err.message());
}

TEST(UDPSettings, UnresolvableReceiverAddress) {
  LogCapture log;
  int before = openDescriptorCount();
  // The receiver's address goes through the same resolution and fails before a socket exists.
  auto res = protocolInstanceFromConfigUDP({{"role", "receiver"}, {"host", "::1"}, {"port", 7}});
  ASSERT_TRUE(res.err);
  EXPECT_EQ(openDescriptorCount(), before);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(message(log.lines()[0]),
            "Unable to resolve UDP address for ::1:7:  " + res.err.message());
}

TEST(UDPSettings, SecondReceiverOnAUnicastPortFailsAtTheBind) {
  // Covers both a specific address and the wildcard.
  for (std::string host : {"127.0.0.1", ""}) {
    SCOPED_TRACE("host '" + host + "'");
    LogCapture log;
    uint16_t p = freeUdpPort();
    auto first = NewProtocolUDPReceiver(host, p);
    ASSERT_FALSE(first.err) << first.err.message();
    int before = openDescriptorCount();
    // Kept only to show in the failure message which descriptor was left open.
    std::string fdsBefore = fdListing();
    auto second = NewProtocolUDPReceiver(host, p);
    ASSERT_TRUE(second.err);
    EXPECT_FALSE(second.value);
    // The socket opened for the failed bind must be closed again.
    EXPECT_EQ(openDescriptorCount(), before) << "the failed socket was closed\n"
                                             << fdsBefore << "--\n"
                                             << fdListing();
    EXPECT_EQ(log.count(fmt::format("Unable to listen on UDP address for {}:{}:  {}", host, p,
                                    second.err.message())),
              1u)
        << log.text();
    first.value->Close();
    // Its number is released by its reader; wait, so the next count is not disturbed.
    EXPECT_TRUE(log.waitFor("Unable to read from UDP socket"));
  }
}

// Unlike the receiver, a sender that cannot bind logs nothing and only returns the error.
TEST(UDPSettings, SenderBindFailureWritesNoLine) {
  LogCapture log;
  uint16_t p = freeUdpPort();
  // This receiver holds the port so that the sender's bind to it fails.
  auto holder = NewProtocolUDPReceiver("127.0.0.1", p);
  ASSERT_FALSE(holder.err);
  ASSERT_TRUE(log.waitFor("Consuming UDP data at"));
  size_t linesBefore = log.lines().size();
  int before = openDescriptorCount();
  auto s = NewProtocolUDPSender("127.0.0.1", p, {{"127.0.0.1", 9}});
  ASSERT_TRUE(s.err);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(log.lines().size(), linesBefore) << log.text();
  holder.value->Close();
}

// On a multicast address both receivers bind the same port; each is bound to its family's
// wildcard, 0.0.0.0.
TEST(UDPSettings, TwoReceiversOnOneMulticastAddressBothBind) {
  uint16_t p = freeUdpPort();
  auto a =
      protocolInstanceFromConfigUDP({{"role", "receiver"}, {"host", "239.1.2.3"}, {"port", p}});
  ASSERT_FALSE(a.err) << a.err.message();
  auto b =
      protocolInstanceFromConfigUDP({{"role", "receiver"}, {"host", "239.1.2.3"}, {"port", p}});
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(asReceiver(a.value)->localAddr().text(), fmt::format("0.0.0.0:{}", p))
      << "bound as the wildcard of its family";
  a.value->Close();
  b.value->Close();
}

TEST(UDPEndpoint, SenderMayWriteToABroadcastAddress) {
  // Without SO_BROADCAST the system refuses a broadcast destination outright.
  LogCapture log;
  uint16_t p = freeUdpPort();
  // A wildcard receiver also gets datagrams sent to the loopback broadcast address.
  auto r = NewProtocolUDPReceiver("", p);
  ASSERT_FALSE(r.err) << r.err.message();
  for (std::string host : {"127.0.0.1", ""}) {
    SCOPED_TRACE("sender host '" + host + "'");
    auto s = NewProtocolUDPSender(host, 0, {{"127.255.255.255", p}});
    ASSERT_FALSE(s.err) << s.err.message();
    EXPECT_FALSE(s.value->Send(makeChunk("to all")));
    auto c = takeChunk(r.value->GetChunkSource());
    ASSERT_TRUE(c && *c) << log.text();
    EXPECT_EQ(std::string((*c)->data().begin(), (*c)->data().end()), "to all");
    s.value->Close();
  }
  // No sender logged a refused send.
  EXPECT_EQ(log.count("Unable to send data via UDP"), 0u) << log.text();
  r.value->Close();
}
