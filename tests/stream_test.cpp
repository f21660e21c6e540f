// Stream client and server endpoints in process, against real sockets. The cases that hold for
// both twins run once per kind (TCP and Unix stream) through one typed suite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "harness.hpp"
#include "protocols/tcp.hpp"
#include "protocols/unix_stream.hpp"
#include "route/setup.hpp"

using namespace chanweave;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Takes one chunk; nullopt when the queue ended or nothing came in time.
std::optional<ChunkPtr> takeWithin(const ChunkQueuePtr& queue,
                                   std::chrono::milliseconds timeout = kWait) {
  // The take runs on its own thread so the wait can be bounded. On timeout the queue is closed,
  // which makes the blocked take return, so a timed-out call ends the queue for every later caller
  // too.
  auto taken = std::async(std::launch::async, [queue] { return queue->take(); });
  if (taken.wait_for(timeout) != std::future_status::ready) queue->close();  // unblocks the taker
  // Waits for the taker in both cases, so no async thread outlives the call.
  return taken.get();
}

// Takes chunks until n bytes arrived; every chunk is kept for the caller to inspect.
std::string takeBytes(const ChunkQueuePtr& queue, size_t n, std::vector<ChunkPtr>& chunks) {
  // Chunk boundaries follow the endpoint's reads, not the writer's calls, so one write can arrive
  // as several chunks. Bytes are collected until at least n arrived.
  std::string bytes;
  while (bytes.size() < n) {
    std::optional<ChunkPtr> chunk = takeWithin(queue);
    // A timeout or a closed queue stops the loop early, so the result can be shorter than n;
    // callers compare it with what they wrote.
    if (!chunk) break;
    bytes.append(reinterpret_cast<const char*>((*chunk)->data().data()), (*chunk)->size());
    chunks.push_back(*chunk);
  }
  return bytes;
}

// Whether the queue ends (closed and drained) within timeout.
bool endsWithin(const ChunkQueuePtr& queue, std::chrono::milliseconds timeout = kWait) {
  // Chunks still queued are taken and dropped. Only an empty take, meaning closed and drained,
  // counts as the end.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out again on each turn, so a queue that keeps yielding chunks still
    // runs out of time. For example, with 100 ms and a chunk after 30 ms, the next wait gets about
    // 70 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto taken = std::async(std::launch::async, [queue] { return queue->take(); });
    if (taken.wait_for(left) != std::future_status::ready) {
      // Closing the queue releases the blocked take, and the get below waits for that thread
      // before false is returned.
      queue->close();
      taken.get();
      return false;
    }
    if (!taken.get()) return true;
  }
}

// Checks done before the deadline on every turn, so a condition that already holds returns true
// even with a zero timeout. Otherwise it checks every 10 ms until the deadline passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a state that announces itself by no event
  }
  return true;
}

// Runs body on its own thread; whether it finished within timeout (it is left running if not).
bool finishesWithin(std::function<void()> body, std::chrono::milliseconds timeout = kWait) {
  // The promise is shared with the detached thread, so a body that outlives the call still has a
  // live promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The thread is detached so that a body stuck for good cannot hold up the test's return.
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(timeout) == std::future_status::ready;
}

// An end of the stream (not a timeout) on a raw socket.
bool seesEof(int fd, std::chrono::milliseconds timeout = kWait) {
  // A poll result of zero (timeout) or below zero (error) counts as no end seen.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // A read of 0 bytes is the end of the stream. If data arrives instead, one byte is consumed and
  // false is returned.
  return ::read(fd, &c, 1) == 0;
}

// Copies the chunk's bytes into a string so they can be compared with literals.
std::string text(const ChunkPtr& chunk) {
  return std::string(reinterpret_cast<const char*>(chunk->data().data()), chunk->size());
}

// A chunk several times larger than what a loopback peer that does not read absorbs (about 4 MB
// for TCP, far less for Unix sockets), so that a write of it stays blocked. Shared by reference
// wherever it is sent; tests build it before anything they time.
ChunkPtr hugeChunk() {
  // 16 << 20 is 16,777,216 bytes. The function-local static is built on the first call only, and
  // C++ makes that initialisation happen once even if threads race. Every caller gets the same
  // chunk.
  static const ChunkPtr chunk = makeChunk(std::string(16 << 20, 'x'));
  return chunk;
}

// --- the two kinds, each at an address the test owns ---

class TcpKind {
 public:
  using Client = ProtocolTCPClient;
  using Server = ProtocolTCPServer;
  // The word used in the endpoints' log lines; line() builds expected log text from it, and the
  // broadcast test picks the protocol constant by it.
  static constexpr std::string_view kNoun = "TCP";

  // The listener's address as origins print it, so it can be compared with LocalAddr on the server
  // side and RemoteAddr on the client side.
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in void functions.
  // On failure the empty value is still returned, and callers check it with ASSERT_TRUE.
  std::shared_ptr<Server> server(int64_t readBufferSize = 0) {
    auto made = NewProtocolTCPServer("127.0.0.1", port_, readBufferSize);
    EXPECT_FALSE(made.err) << made.err.message();
    return made.value;
  }
  // Same pattern as server(): a creation error is recorded, and the value is returned whatever it
  // is.
  std::shared_ptr<Client> client(int64_t readBufferSize = 0) {
    auto made = NewProtocolTCPClient("127.0.0.1", port_, readBufferSize);
    EXPECT_FALSE(made.err) << made.err.message();
    return made.value;
  }
  int connect() { return tcpConnect("127.0.0.1", port_); }
  // Copies port_ first. Elsewhere tcpListen is called with a port of 0 that is read back
  // afterwards, so it can write through its argument, and the copy keeps port_ unchanged.
  int listen() {
    uint16_t port = port_;
    return tcpListen("127.0.0.1", port);
  }
  // A server chunk read from the raw client fd, or a client chunk read from the server.
  void expectServerOrigin(const ChunkPtr& chunk, int rawClient) const {
    // as<> yields null when the chunk carries another kind of origin. The ASSERT then returns from
    // this helper before anything is dereferenced.
    const auto* origin = chunk->origin().as<ChunkOriginTCP>();
    ASSERT_NE(origin, nullptr);
    // Seen from the server, the remote end is the raw client socket's own port on loopback.
    EXPECT_EQ(origin->RemoteAddr.text(), fmt::format("127.0.0.1:{}", localPort(rawClient)));
    EXPECT_EQ(origin->LocalAddr.text(), address());
  }
  void expectClientOrigin(const ChunkPtr& chunk, int rawAccepted) const {
    const auto* origin = chunk->origin().as<ChunkOriginTCP>();
    ASSERT_NE(origin, nullptr);
    // Seen from the client, the remote end is the listener, and its local address is whatever the
    // accepted socket reports as its peer.
    EXPECT_EQ(origin->RemoteAddr.text(), address());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ::getpeername(rawAccepted, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(origin->LocalAddr.text(),
              NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&peer), len).text());
  }

 private:
  // Each fixture owns one TcpKind, so each test gets its own port, chosen when the fixture is
  // built.
  uint16_t port_ = freeTcpPort();
};

// Unix-stream kind: its socket path lives inside a temporary directory that the kind owns.
class UnixKind {
 public:
  using Client = ProtocolUnixStreamClient;
  using Server = ProtocolUnixStreamServer;
  static constexpr std::string_view kNoun = "UNIX stream";

  std::string address() const { return path_; }
  std::shared_ptr<Server> server(int64_t readBufferSize = 0) {
    auto made = NewProtocolUnixStreamServer(path_, readBufferSize);
    EXPECT_FALSE(made.err) << made.err.message();
    return made.value;
  }
  std::shared_ptr<Client> client(int64_t readBufferSize = 0) {
    // The Unix client factory returns the client itself rather than a result, so no error is
    // checked here.
    return NewProtocolUnixStreamClient(path_, readBufferSize);
  }
  int connect() { return unixConnect(path_); }
  int listen() { return unixListen(path_); }
  // Unix origins carry only the path, so the descriptor is ignored and both directions run the
  // same check.
  void expectServerOrigin(const ChunkPtr& chunk, int) const { expectPath(chunk); }
  void expectClientOrigin(const ChunkPtr& chunk, int) const { expectPath(chunk); }

 private:
  void expectPath(const ChunkPtr& chunk) const {
    const auto* origin = chunk->origin().as<ChunkOriginUnixStream>();
    ASSERT_NE(origin, nullptr);
    // Path is a pointer; the null check comes first, so the dereference on the next line cannot
    // touch null.
    ASSERT_NE(origin->Path, nullptr);
    EXPECT_EQ(*origin->Path, path_);
  }
  // dir_ is declared before path_, so it is built first; path_'s initialiser depends on that
  // order.
  TempDir dir_;
  std::string path_ = dir_.sub("relay.sock");
};

// Typed fixture: every test body runs once per Kind, with a fresh log capture and a fresh address
// each time.
template <typename Kind>
class StreamEndpoints : public ::testing::Test {
 protected:
  // "Consuming TCP data", "Unable to read from UNIX stream connection", ...
  static std::string line(std::string_view before, std::string_view after) {
    // For example, line("Consuming ", " data") gives "Consuming TCP data" for TcpKind and
    // "Consuming UNIX stream data" for UnixKind.
    return fmt::format("{}{}{}", before, Kind::kNoun, after);
  }
  LogCapture log;
  Kind kind;
};

using Kinds = ::testing::Types<TcpKind, UnixKind>;
// Name generator for the typed suite: the instances are suffixed Tcp and UnixStream instead of
// their type indexes.
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, TcpKind> ? "Tcp" : "UnixStream";
  }
};
TYPED_TEST_SUITE(StreamEndpoints, Kinds, KindNames);

TYPED_TEST(StreamEndpoints, ServerBroadcastsToEveryClientAndTagsInputWithItsOrigin) {
  auto server = this->kind.server();
  ASSERT_TRUE(server);
  // kNoun decides which protocol constant is expected, so one body covers both kinds.
  EXPECT_EQ(server->GetProtocol(), TypeParam::kNoun == "TCP" ? kProtocolTCP : kProtocolUnixStream);
  int a = this->kind.connect();
  int b = this->kind.connect();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The count of 2 waits until both connections logged their read loop. The buffer size shows as
  // 65536 even though server() passed 0.
  ASSERT_TRUE(
      this->log.waitFor(this->line("Consuming ", " data with buffer-size=65536 from "), kWait, 2));
  // Checked only after both read loops are logged, so both accepted connections are registered by
  // now.
  ASSERT_EQ(server->connectionCount(), 2u);

  // Send returns an Error that tests false when there is none.
  EXPECT_FALSE(server->Send(makeChunk("hello")));
  // The empty chunk adds nothing, so each peer expects exactly 5 + 0 + 1 = 6 bytes, in the order
  // sent.
  EXPECT_FALSE(server->Send(makeChunk("")));  // writes nothing
  EXPECT_FALSE(server->Send(makeChunk("!")));
  EXPECT_EQ(readExactly(a, 6), "hello!");
  EXPECT_EQ(readExactly(b, 6), "hello!");

  ChunkQueuePtr chunks = server->GetChunkSource();
  // The peers write one after the other and each one's bytes are taken in full before the next
  // writes, so the shared chunk source never mixes the two streams.
  for (int fd : {a, b}) {
    std::string sent = fd == a ? "from the first" : "from the second";
    writeAll(fd, sent);
    std::vector<ChunkPtr> got;
    EXPECT_EQ(takeBytes(chunks, sent.size(), got), sent);
    // Each chunk of the split input must name the peer that wrote it.
    for (const auto& chunk : got) this->kind.expectServerOrigin(chunk, fd);
  }

  server->Close();
  EXPECT_TRUE(
      this->log.waitFor(this->line("Closing ", " listener at ") + server->listenerAddress()));
  // One closing line per connection, logged by the first Close.
  EXPECT_EQ(this->log.count(this->line("Closing ", " connection from ")), 2u);
  EXPECT_TRUE(seesEof(a));
  EXPECT_TRUE(seesEof(b));
  EXPECT_TRUE(endsWithin(chunks));
  EXPECT_EQ(server->connectionCount(), 0u);
  // After Close the broadcast has no connections, and the call still returns no error.
  EXPECT_FALSE(server->Send(makeChunk("late"))) << "Send never fails";
  server->Close();  // only logs its line again
  // The second Close logs the listener line again (2 in all) but finds no connections, so the
  // connection count stays at 2.
  EXPECT_EQ(this->log.count(this->line("Closing ", " listener at ")), 2u);
  EXPECT_EQ(this->log.count(this->line("Closing ", " connection from ")), 2u);
  ::close(a);
  ::close(b);
}

TYPED_TEST(StreamEndpoints, ServerLogsEofForAClientThatConnectsAndClosesAtOnce) {
  auto server = this->kind.server();
  ASSERT_TRUE(server);
  ::close(this->kind.connect());
  ASSERT_TRUE(this->log.waitFor(": EOF"));
  // waitFor has already seen the text, so indexOf finds a real line to index.
  std::string eofLine = this->log.lines()[this->log.indexOf(": EOF")];
  EXPECT_NE(eofLine.find(this->line("Unable to read from ", " connection with ")),
            std::string::npos)
      << eofLine;
  EXPECT_NE(eofLine.find(" via " + server->listenerAddress() + ": EOF"), std::string::npos)
      << eofLine;
  // The accept is logged before the read that hits the end of stream.
  EXPECT_LT(this->log.indexOf(this->line("Accepted ", " connection from ")),
            this->log.indexOf(": EOF"));
  // The entry is removed after the EOF is logged, so its removal is polled for.
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
  server->Close();
}

TYPED_TEST(StreamEndpoints, ClientRetriesEverySecondDropsSendsAndConnectsOnceAServerAppears) {
  auto started = std::chrono::steady_clock::now();
  auto client = this->kind.client();
  std::string failed =
      this->line("Unable to establish ", " connection to ") + this->kind.address() + ": ";
  // Three failures with a one-second pause between attempts cover at least two pauses, so 2 s
  // minus 100 ms of slack for timer granularity is the lower bound.
  ASSERT_TRUE(this->log.waitFor(failed, kWait, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms)
      << "a pause of a second between attempts";
  // Retries do not repeat the opening line.
  EXPECT_EQ(this->log.count(this->line("Establishing ", " connection to ") + this->kind.address() +
                            "..."),
            1u);
  EXPECT_FALSE(client->Send(makeChunk("dropped"))) << "dropped without an error while disconnected";

  int listener = this->kind.listen();
  ASSERT_GE(listener, 0);
  // Nothing listened until now; the client's next retry finds this listener.
  int peer = acceptWithin(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(this->log.waitFor(this->line("Consuming ", " data with buffer-size=65536 from ") +
                                this->kind.address()));
  EXPECT_FALSE(client->Send(makeChunk("kept")));
  // Reading exactly 4 bytes would have returned "drop" had the earlier chunk been kept, so "kept"
  // shows it was discarded.
  EXPECT_EQ(readExactly(peer, 4), "kept") << "only what was sent while connected arrives";

  writeAll(peer, "reply");
  std::vector<ChunkPtr> got;
  // Data from the peer reaches the client's chunk source, tagged with both ends of the connection.
  EXPECT_EQ(takeBytes(client->GetChunkSource(), 5, got), "reply");
  for (const auto& chunk : got) this->kind.expectClientOrigin(chunk, peer);

  client->Close();
  EXPECT_TRUE(seesEof(peer));
  EXPECT_TRUE(endsWithin(client->GetChunkSource()));
  Error late = client->Send(makeChunk("late"));
  // Once closed, the client reports an error on Send, unlike the silent drop while it was only
  // disconnected.
  EXPECT_EQ(late.message(), "connection has been explicitly terminated");
  client->Close();
  // Each Close logs its line, so two calls give a count of 2.
  EXPECT_EQ(
      this->log.count(this->line("Closing ", " connection to ") + this->kind.address() + "..."),
      2u);
  ::close(peer);
  ::close(listener);
}

TYPED_TEST(StreamEndpoints, ClientReconnectsAfterTheServerClosesItsSide) {
  int listener = this->kind.listen();
  ASSERT_GE(listener, 0);
  auto client = this->kind.client();
  int first = acceptWithin(listener);
  ASSERT_GE(first, 0);
  ::close(first);
  std::string readFailed =
      this->line("Unable to read from ", " connection with ") + this->kind.address();
  ASSERT_TRUE(this->log.waitFor(readFailed));
  std::string eofLine = this->log.lines()[this->log.indexOf(readFailed)];
  EXPECT_TRUE(eofLine.ends_with(": EOF")) << eofLine;

  int second = acceptWithin(listener);
  ASSERT_GE(second, 0);
  // A count of 2 means a read loop was logged for the first connection and again for the second.
  ASSERT_TRUE(this->log.waitFor(this->line("Consuming ", " data"), kWait, 2));
  EXPECT_EQ(this->log.count(this->line("Establishing ", " connection")), 1u)
      << "once per life, not per attempt";
  EXPECT_FALSE(client->Send(makeChunk("again")));
  EXPECT_EQ(readExactly(second, 5), "again");
  client->Close();
  EXPECT_TRUE(endsWithin(client->GetChunkSource()));
  ::close(second);
  ::close(listener);
}

TYPED_TEST(StreamEndpoints, ReadBufferSizeOneMakesOneByteChunks) {
  int listener = this->kind.listen();
  ASSERT_GE(listener, 0);
  // A read buffer of one byte caps every read, so each byte becomes its own chunk: "abc" gives
  // "a", "b", "c".
  auto client = this->kind.client(1);
  int peer = acceptWithin(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(this->log.waitFor(this->line("Consuming ", " data with buffer-size=1 from ")));
  writeAll(peer, "abc");
  for (const char* expected : {"a", "b", "c"}) {
    std::optional<ChunkPtr> chunk = takeWithin(client->GetChunkSource());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(text(*chunk), expected);
  }
  client->Close();
  EXPECT_TRUE(endsWithin(client->GetChunkSource()));
  ::close(peer);
  ::close(listener);
}

// A Send blocked writing to a server that stopped reading holds connectionLock; Close must wake
// that write instead of waiting for it.
TYPED_TEST(StreamEndpoints, ClientCloseIsNotHeldUpByASendToAStalledPeer) {
  ChunkPtr huge = hugeChunk();
  int listener = this->kind.listen();
  ASSERT_GE(listener, 0);
  auto client = this->kind.client();
  int stalled = acceptWithin(listener);  // never read from
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(this->log.waitFor(this->line("Consuming ", " data")));

  std::promise<Error> sent;
  std::future<Error> sendResult = sent.get_future();
  // Send runs on a detached thread so the test can watch it block; its result comes back through
  // the promise.
  std::thread([client, huge, &sent] { sent.set_value(client->Send(huge)); }).detach();
  pollfd p{stalled, POLLIN, 0};
  // The stalled peer becoming readable shows the Send has started writing bytes.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1) << "the Send is writing";
  // No result after 200 ms: 16 MiB is more than an unread peer absorbs, so the write stays
  // blocked.
  ASSERT_EQ(sendResult.wait_for(200ms), std::future_status::timeout) << "the write is stuck";

  EXPECT_TRUE(finishesWithin([client] { client->Close(); }));
  ASSERT_EQ(sendResult.wait_for(kWait), std::future_status::ready);
  // The Send interrupted by Close returns no error; the failure shows up only as the log line
  // checked next.
  EXPECT_FALSE(sendResult.get()) << "a failed write is handled, not returned";
  EXPECT_TRUE(this->log.waitFor(this->line("Unable to write to ", " connection with ")));
  EXPECT_TRUE(endsWithin(client->GetChunkSource()));
  ::close(stalled);
  ::close(listener);
}

// TrySend, which routing calls so as not to wait for a peer, never waits: once the socket is full
// it returns nothing, and the Send that follows with the same chunk finishes what TrySend began,
// with no byte written twice or skipped.
TYPED_TEST(StreamEndpoints, ClientTrySendNeverWaitsAndSendFinishesWhatItBegan) {
  // Byte i is (i + seed) % 251. The pattern repeats every 251 bytes, which does not divide 4096,
  // and the seed shifts it per chunk, so a repeated or skipped stretch shows up in the comparison.
  auto patterned = [](size_t size, size_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
    return bytes;
  };
  int listener = this->kind.listen();
  ASSERT_GE(listener, 0);
  auto client = this->kind.client();
  int peer = acceptWithin(listener);  // reads nothing until the socket is full
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(this->log.waitFor(this->line("Consuming ", " data")));

  // Send may block until the peer reads, so it runs on a detached thread while the test reads. The
  // promise is shared so the thread owns it.
  auto sendThenFinish = [&](ChunkPtr chunk) {
    auto result = std::make_shared<std::promise<Error>>();
    std::future<Error> sent = result->get_future();
    std::thread([client, chunk, result] { result->set_value(client->Send(chunk)); }).detach();
    return sent;
  };

  // 4 KiB chunks until the socket is full; the last one is begun or refused, and Send finishes it.
  std::string expected;
  ChunkPtr last;
  // Each chunk is added to expected before TrySend, because even the refused chunk's bytes must
  // reach the peer once Send finishes it.
  for (size_t i = 0;; ++i) {
    // 1 << 16 rounds of 4096 bytes is 256 MiB, far more than any socket holds, so reaching the
    // bound means TrySend never refused.
    ASSERT_LT(i, 1u << 16) << "the socket never filled";
    std::string bytes = patterned(4096, i);
    ChunkPtr chunk = makeChunk(bytes);
    expected += bytes;
    std::optional<Error> sent = client->TrySend(chunk);
    // nullopt means TrySend could not finish the chunk now; a value means it finished, and the
    // value must carry no error.
    if (!sent) {
      last = chunk;
      break;
    }
    ASSERT_FALSE(*sent) << sent->message();
  }
  std::future<Error> finished = sendThenFinish(last);
  // Reading exactly the expected size before checking the Send lets the blocked Send drain.
  EXPECT_TRUE(readExactly(peer, expected.size()) == expected) << "bytes written twice or skipped";
  ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  // Nothing more arrives afterwards, so no part of the refused chunk was sent twice.
  EXPECT_TRUE(quietFor(peer, 50ms));

  // A chunk larger than the socket holds is begun, left, and finished the same way.
  std::string pattern = patterned(16 << 20, 7);
  ChunkPtr big = makeChunk(pattern);
  // EXPECT_FALSE on an optional passes only for nullopt, that is a refusal. This differs from
  // EXPECT_FALSE on an Error, which means success.
  EXPECT_FALSE(client->TrySend(big)) << "more than the socket holds cannot be finished at once";
  finished = sendThenFinish(big);
  EXPECT_TRUE(readExactly(peer, big->size()) == pattern) << "bytes written twice or skipped";
  ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  EXPECT_TRUE(quietFor(peer, 50ms));

  client->Close();
  ::close(peer);
  ::close(listener);
}

// A server's TrySend sends to no connection while any one of them has a full send queue, so that
// routing never waits on a peer that has fallen behind; its feeder's Send waits instead.
TYPED_TEST(StreamEndpoints, ServerTrySendRefusesWhileAConnectionQueueIsFull) {
  // Built before the server so its one-time cost falls outside the waits that follow.
  ChunkPtr huge = hugeChunk();
  auto server = this->kind.server();
  ASSERT_TRUE(server);
  int stalled = this->kind.connect();
  int reading = this->kind.connect();
  ASSERT_GE(stalled, 0);
  ASSERT_GE(reading, 0);
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));

  // The stalled peer's writer gets stuck in one huge chunk; small ones then fill its queue. The
  // reading peer drains everything as it goes, so only the stalled one falls behind.
  std::optional<Error> first = server->TrySend(huge);
  // A value with no error: the broadcast accepted the huge chunk for both connections.
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  // The reading peer drains all 16 MiB, up to 60 s, so only the stalled peer is left behind.
  ASSERT_EQ(readExactly(reading, huge->size(), 60s).size(), huge->size());
  int accepted = 0;
  // Eight-digit chunks "00000000", "00000001", ... are offered until TrySend refuses one. Each
  // accepted chunk must reach the reading peer at once.
  for (; accepted < 64; ++accepted) {
    std::string small = fmt::format("{:08}", accepted);
    std::optional<Error> sent = server->TrySend(makeChunk(small));
    if (!sent) break;
    ASSERT_FALSE(*sent);
    ASSERT_EQ(readExactly(reading, small.size()), small);
  }
  // Refusal must come within 64 small chunks, once the stalled connection's queue is full.
  ASSERT_LT(accepted, 64) << "never refused";
  ChunkPtr marker = makeChunk("marker");
  EXPECT_FALSE(server->TrySend(marker));
  // The refusal applies to every connection: the reading peer gets none of the marker.
  EXPECT_TRUE(quietFor(reading, 50ms)) << "a refused chunk reached a connection";

  server->Close();
  ::close(stalled);
  ::close(reading);
}

// A peer that stops reading fills its send queue and then holds Send waiting for room. Whatever
// closes that connection (the peer leaving, or the server closing) must release the Send.
enum class Release { PeerLeaves, ServerCloses };

// A fatal assertion here returns from this helper only; the calling test has nothing after it.
template <typename Kind>
void sendToStalledPeer(LogCapture& log, Kind& kind, Release release) {
  ChunkPtr huge = hugeChunk();
  auto server = kind.server();
  ASSERT_TRUE(server);
  int stalled = kind.connect();
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(log.waitFor("Delivering chunks to "));
  ASSERT_TRUE(log.waitFor(fmt::format("Consuming {} data", Kind::kNoun)));

  // One chunk stuck in the writer, 32 queued, and the 34th waits for room.
  constexpr int kSends = 40;
  // Counts the Sends that have returned; the checks below read it from the test thread.
  std::atomic<int> done{0};
  std::thread sender([server, huge, &done] {
    for (int i = 0; i < kSends; ++i) {
      server->Send(huge);
      ++done;
    }
  });
  // 33 Sends return: one chunk is taken by the stalled writer and 32 fill the queue.
  ASSERT_TRUE(waitUntil([&] { return done >= 33; }));
  // Expected false: within 300 ms the 34th Send must still be blocked.
  EXPECT_FALSE(waitUntil([&] { return done > 33; }, 300ms)) << "the 34th Send waits for room";

  if (release == Release::PeerLeaves) {
    ::close(stalled);
    // After the failed write releases the waiting Send, the remaining Sends also return, so the
    // counter reaches 40.
    EXPECT_TRUE(waitUntil([&] { return done == kSends; })) << "the waiting Send was released";
    EXPECT_TRUE(log.waitFor(fmt::format("Unable to write to {} ", Kind::kNoun)));
    // The failed connection's removal is polled for, since nothing signals it.
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
    // The server goes on serving other connections.
    int fresh = kind.connect();
    // A count of 2: the stalled connection's read loop plus the new one's.
    ASSERT_TRUE(log.waitFor(fmt::format("Consuming {} data", Kind::kNoun), kWait, 2));
    server->Send(makeChunk("fresh"));
    EXPECT_EQ(readExactly(fresh, 5), "fresh");
    ::close(fresh);
    server->Close();
  } else {
    // Close must return in time even though a Send is waiting for room.
    EXPECT_TRUE(finishesWithin([server] { server->Close(); }));
    EXPECT_TRUE(waitUntil([&] { return done == kSends; })) << "the waiting Send was released";
    // Close also ends the server's chunk source.
    EXPECT_TRUE(endsWithin(server->GetChunkSource()));
    ::close(stalled);
  }
  // Every Send has returned by now, so the sender thread ends.
  sender.join();
}

TYPED_TEST(StreamEndpoints, PeerLeavingReleasesASendWaitingForRoomInItsQueue) {
  sendToStalledPeer(this->log, this->kind, Release::PeerLeaves);
}

TYPED_TEST(StreamEndpoints, ServerCloseIsNotHeldUpByASendToAStalledPeer) {
  sendToStalledPeer(this->log, this->kind, Release::ServerCloses);
}

// --- Unix stream only ---

// A connect that is still under way when Close runs completes afterwards: the connection must
// be closed at once and never used. A Unix listener with a full backlog holds a connect until
// it accepts, which lets the test finish the connect after Close.
TEST(UnixStreamClient, ConnectCompletingAfterCloseIsClosedAtOnce) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.sub("slow.sock");
  // Backlog 0 on this listener holds one pending connection, so a second connect blocks until the
  // first is accepted.
  int listener = unixListen(path, 0);
  ASSERT_GE(listener, 0);
  int filler = unixConnect(path);  // fills the backlog of 0 (one waiting connection)
  ASSERT_GE(filler, 0);

  // The descriptor count before the client exists; a rise shows the client has opened its socket.
  int before = openDescriptorCount();
  auto client = NewProtocolUnixStreamClient(path, 0);
  // Its socket exists: the connect is under way or about to start, and stays blocked.
  ASSERT_TRUE(waitUntil([&] { return openDescriptorCount() > before; }));
  // Close runs while the client's connect is still blocked on the full backlog.
  client->Close();

  // Accepting the filler frees the backlog, so the client's blocked connect can complete.
  int first = acceptWithin(listener);  // the filler: room for the client's connect
  ASSERT_GE(first, 0);
  // The client's connection, which completed after its Close.
  int late = acceptWithin(listener);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(seesEof(late)) << "the late connection was closed, not kept";
  EXPECT_TRUE(endsWithin(client->GetChunkSource()));
  // No read loop was ever started for the late connection.
  EXPECT_EQ(log.count("Consuming UNIX stream data"), 0u);
  EXPECT_EQ(client->Send(makeChunk("x")).message(), "connection has been explicitly terminated");
  for (int fd : {filler, first, late, listener}) ::close(fd);
}

TEST(UnixStreamServer, RefusesAnythingAtItsPathAndRemovesItsOwnSocketFileAtClose) {
  LogCapture log;
  TempDir dir;
  // A plain file with known content, so the test can check the refused server left it untouched.
  std::string file = dir.write("taken", "keep me");
  std::filesystem::create_directory(dir.sub("directory"));
  std::filesystem::create_symlink(file, dir.sub("link"));
  // A file, a directory and a symlink at the path are each refused, with the same error and a log
  // line naming the path.
  for (const std::string& path : {file, dir.sub("directory"), dir.sub("link")}) {
    auto made = NewProtocolUnixStreamServer(path, 0);
    EXPECT_EQ(made.err.message(), "unable to create UNIX stream listener") << path;
    EXPECT_TRUE(
        log.waitFor("Refusing to clobber already-defined file with UNIX stream listener " + path));
  }
  std::ifstream kept(file);
  // The refused creation did not overwrite the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

  std::string path = dir.sub("own.sock");
  for (int round = 0; round < 2; ++round) {  // after a clean close the path can be used again
    auto made = NewProtocolUnixStreamServer(path, 0);
    ASSERT_FALSE(made.err) << made.err.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // While open, the path is a socket file.
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    made.value->Close();
    // Close removes the socket file it created.
    EXPECT_FALSE(std::filesystem::exists(path));
    made.value->Close();  // a second close removes nothing
  }
  // One "Awaiting" line per round, so two in all.
  EXPECT_TRUE(log.waitFor("Awaiting UNIX stream connections on " + path, kWait, 2));
}

TEST(UnixStreamServer, AbstractSocketHasNoFileAndUnboundPeersKeepTheirOwnEntries) {
  LogCapture log;
  TempDir dir;
  // A leading @ marks an abstract name. The process id and the temporary directory's last six
  // characters keep names apart between concurrent runs.
  std::string name =
      fmt::format("@chanweave-test-{}-{}", ::getpid(), dir.path().substr(dir.path().size() - 6));
  // With the temporary directory as working directory, a file wrongly created under the name as a
  // relative path would appear there, and is_empty would catch it.
  std::filesystem::current_path(dir.path());
  auto made = NewProtocolUnixStreamServer(name, 0);
  ASSERT_FALSE(made.err) << made.err.message();
  auto server = made.value;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file for an abstract socket";

  int a = unixConnect(name);
  int b = unixConnect(name);
  // Unbound client sockets print as a bare @, so both connections log the same text; the count of
  // 2 waits for both.
  ASSERT_TRUE(log.waitFor("Consuming UNIX stream data with buffer-size=65536 from @ via " + name,
                          kWait, 2));
  EXPECT_EQ(log.count("Accepted UNIX stream connection from @ via " + name), 2u);
  // Connections are kept as separate entries even when they print the same address.
  EXPECT_EQ(server->connectionCount(), 2u) << "peers that print alike are still two entries";
  server->Send(makeChunk("both"));
  EXPECT_EQ(readExactly(a, 4), "both");
  EXPECT_EQ(readExactly(b, 4), "both");
  ::close(a);
  // After one peer leaves, only its entry is removed, and later broadcasts reach the other.
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
  server->Send(makeChunk("b only"));
  EXPECT_EQ(readExactly(b, 6), "b only");
  server->Close();
  EXPECT_TRUE(seesEof(b));
  // Still no file after Close.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ::close(b);
}

// --- TCP only ---

TEST(TcpServer, EmptyHostListensOnEveryLocalAddress) {
  LogCapture log;
  uint16_t port = freeTcpPort();
  // An empty host binds the IPv6 wildcard, logged as [::], and IPv4 clients reach it too.
  auto made = NewProtocolTCPServer("", port, 0);
  ASSERT_FALSE(made.err) << made.err.message();
  auto server = made.value;
  EXPECT_TRUE(log.waitFor(fmt::format("Awaiting TCP connections on [::]:{}...", port)));
  int v4 = tcpConnect("127.0.0.1", port);
  ASSERT_GE(v4, 0);
  writeAll(v4, "4");
  std::optional<ChunkPtr> chunk = takeWithin(server->GetChunkSource());
  ASSERT_TRUE(chunk);
  const auto* origin = (*chunk)->origin().as<ChunkOriginTCP>();
  ASSERT_NE(origin, nullptr);
  // An IPv4 peer reaching the IPv6 wildcard listener is printed in plain IPv4 form.
  EXPECT_EQ(origin->RemoteAddr.text(), fmt::format("127.0.0.1:{}", localPort(v4)))
      << "printed as IPv4";
  EXPECT_EQ(origin->LocalAddr.text(), fmt::format("127.0.0.1:{}", port));
  // Port 0 lets tcp6Listen bind any port; the probe only tells whether ::1 can be bound, and is
  // closed at once.
  uint16_t probe = 0;
  int probeFd = tcp6Listen("::1", probe);
  if (probeFd >= 0) {  // IPv6 loopback available
    ::close(probeFd);
    int v6 = tcpConnect("::1", port);
    EXPECT_GE(v6, 0);
    // An IPv6 peer is printed in brackets, with the listener shown as [::].
    EXPECT_TRUE(log.waitFor(
        fmt::format("Accepted TCP connection from [::1]:{} via [::]:{}", localPort(v6), port)));
    ::close(v6);
  }
  server->Close();
  ::close(v4);
}

TEST(TcpServer, PortInUseFailsCreation) {
  LogCapture log;
  // Port 0 is passed in and read back afterwards, so tcpListen writes the bound port into it.
  uint16_t port = 0;
  int taken = tcpListen("127.0.0.1", port);
  ASSERT_GE(taken, 0);
  auto made = NewProtocolTCPServer("127.0.0.1", port, 0);
  EXPECT_TRUE(made.err);
  // The log line ends with the same text as the returned error.
  EXPECT_TRUE(log.waitFor(fmt::format("Unable to listen on TCP address for 127.0.0.1:{}:  {}", port,
                                      made.err.message())));
  ::close(taken);
}

// The socket options are invisible from the peer; find the endpoint's own sockets in this process.
int findSocket(const NetAddr& local, const NetAddr& remote, bool listening) {
  // Each entry in /proc/self/fd is named after a descriptor number of this process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname fails for descriptors that are not sockets, such as the directory iterator's
    // own, and those are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) continue;
    if (NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).text() != local.text())
      continue;
    // getsockname overwrote len, so it is reset before getpeername.
    len = sizeof ss;
    bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    // A listening match is a socket with the local address and no peer; remote is not looked at
    // then.
    if (listening && !connected) return fd;
    if (!listening && connected &&
        NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).text() == remote.text()) {
      return fd;
    }
  }
  // -1 when no descriptor matches; callers ASSERT on it.
  return -1;
}

// value starts at -1, so a getsockopt failure yields -1 and fails every expectation of 1 or 15.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(TcpEndpoints, EveryConnectionHasNoDelayAndFifteenSecondKeepAlive) {
  LogCapture log;
  uint16_t port = freeTcpPort();
  // The client and server share this process, so both ends' sockets can be found in its descriptor
  // table.
  auto server = NewProtocolTCPServer("127.0.0.1", port, 0).value;
  ASSERT_TRUE(server);
  auto client = NewProtocolTCPClient("127.0.0.1", port, 0).value;
  ASSERT_TRUE(log.waitFor(
      fmt::format("Consuming TCP data with buffer-size=65536 from 127.0.0.1:{}...", port)));
  ChunkQueuePtr fromClient = server->GetChunkSource();
  // One chunk supplies both addresses of the connection through its origin.
  client->Send(makeChunk("?"));
  std::optional<ChunkPtr> chunk = takeWithin(fromClient);
  ASSERT_TRUE(chunk);
  const auto* origin = (*chunk)->origin().as<ChunkOriginTCP>();
  ASSERT_NE(origin, nullptr);

  // The listener is the socket bound to the server's address with no peer; SO_REUSEADDR is read
  // back as 1.
  int listenerFd = findSocket(origin->LocalAddr, {}, true);
  ASSERT_GE(listenerFd, 0);
  EXPECT_EQ(option(listenerFd, SOL_SOCKET, SO_REUSEADDR), 1);
  // The accepted socket has the server address locally and the client as peer; the client's socket
  // has them the other way round.
  int acceptedFd = findSocket(origin->LocalAddr, origin->RemoteAddr, false);
  int clientFd = findSocket(origin->RemoteAddr, origin->LocalAddr, false);
  for (int fd : {acceptedFd, clientFd}) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Keep-alive idle time and probe interval both read back as 15 seconds.
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  }
  client->Close();
  server->Close();
}

TEST(TcpClient, BracketedIpv6LiteralConnectsAndAnUnbracketedOneFailsResolution) {
  LogCapture log;
  uint16_t port = 0;
  int listener = tcp6Listen("::1", port);
  // Without an IPv6 loopback the test is skipped rather than failed.
  if (listener < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Json settings = {{"role", "client"}, {"host", "[::1]"}, {"port", port}};
  // Goes through the TCP settings reader directly, which starts the client connecting to the
  // bracketed literal.
  Result<ProtocolPtr> made = protocolInstanceFromConfigTCP(settings);
  ASSERT_FALSE(made.err) << made.err.message();
  int peer = acceptWithin(listener);
  EXPECT_GE(peer, 0);
  EXPECT_TRUE(
      log.waitFor(fmt::format("Consuming TCP data with buffer-size=65536 from [::1]:{}...", port)));
  made.value->Close();

  // Without brackets, resolution of the host fails; the returned error also appears in the log
  // line.
  settings["host"] = "::1";
  made = protocolInstanceFromConfigTCP(settings);
  EXPECT_TRUE(made.err);
  EXPECT_TRUE(log.waitFor(
      fmt::format("Unable to resolve TCP address for ::1:{}:  {}", port, made.err.message())));
  ::close(peer);
  ::close(listener);
}

TEST(TcpClient, PortIsTheLowSixteenBitsOfTheSetting) {
  LogCapture log;
  Json entry = {{"protocol", "tcp"},
                {"protocolSettings", {{"role", "client"}, {"host", "127.0.0.1"}, {"port", 70000}}}};
  Result<ProtocolPtr> made = protocolInstanceFromConfig(entry);
  ASSERT_FALSE(made.err) << made.err.message();
  EXPECT_EQ(made.value->GetProtocol(), kProtocolTCP);
  // 70000 - 65536 = 4464: only the low sixteen bits of the port setting are used.
  EXPECT_TRUE(log.waitFor("Establishing TCP connection to 127.0.0.1:4464..."));
  made.value->Close();
}

// --- settings readers, through the member factory's core ---

struct SettingsCase {
  // Used as the test name suffix by the generator below.
  const char* name;
  const char* protocol;
  const char* settings;
  // The message that protocolInstanceFromConfig's result must carry.
  const char* error;  // nullptr: a configuration failure is raised
};

// gtest prints a failing case as its protocol and settings text instead of raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.protocol << " " << c.settings; }

class StreamSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StreamSettings, RefusesWithTheExpectedErrorOrFailure) {
  const SettingsCase& c = GetParam();
  // Wraps the settings the way a configuration member names its protocol, so the member factory
  // picks the reader.
  Json entry = {{"protocol", c.protocol}, {"protocolSettings", Json::parse(c.settings)}};
  if (c.error == nullptr) {
    // Cases without an error must throw ConfigFailure rather than return a result.
    EXPECT_THROW(protocolInstanceFromConfig(entry), ConfigFailure);
  } else {
    Result<ProtocolPtr> made = protocolInstanceFromConfig(entry);
    EXPECT_EQ(made.err.message(), c.error);
    // An error result carries no endpoint.
    EXPECT_FALSE(made.value);
  }
}

// 65536, whose low sixteen bits are 0, is refused as no port, as 70000 became 4464. A missing or
// capitalised role and a non-text host return an error, while a missing role, a wrongly typed
// port, buffer size or path, and a missing path throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSettings,
    ::testing::Values(
        SettingsCase{"ClientPort65536", "tcp",
                     R"({"role":"client","host":"127.0.0.1","port":65536})",
                     "no port specified for outbound TCP traffic"},
        SettingsCase{"ClientNoPortNoHost", "tcp", R"({"role":"client"})",
                     "no port specified for outbound TCP traffic"},
        SettingsCase{"ClientNoHost", "tcp", R"({"role":"client","port":5000})",
                     "no host specified for outbound TCP traffic"},
        SettingsCase{"ClientHostNotText", "tcp", R"({"role":"client","port":5000,"host":7})",
                     "no host specified for outbound TCP traffic"},
        SettingsCase{"ServerPort65536", "tcp", R"({"role":"server","port":65536})",
                     "no port specified for inbound TCP traffic"},
        SettingsCase{"ServerNoPort", "tcp", R"({"role":"server"})",
                     "no port specified for inbound TCP traffic"},
        SettingsCase{"RoleCapitalised", "tcp",
                     R"({"role":"Client","host":"127.0.0.1","port":5000})",
                     "no TCP role specified"},
        SettingsCase{"RoleMissing", "tcp", R"({"host":"127.0.0.1","port":5000})", nullptr},
        SettingsCase{"RoleNull", "tcp", R"({"role":null,"host":"127.0.0.1","port":5000})", nullptr},
        SettingsCase{"PortText", "tcp", R"({"role":"client","host":"127.0.0.1","port":"5000"})",
                     nullptr},
        SettingsCase{"ReadBufferSizeBoolean", "tcp",
                     R"({"role":"client","host":"127.0.0.1","port":5000,"readBufferSize":true})",
                     nullptr},
        SettingsCase{"UnixRoleCapitalised", "unix:stream",
                     R"({"role":"Server","path":"/tmp/x.sock"})", "no UNIX stream role specified"},
        SettingsCase{"UnixPathMissing", "unix:stream", R"({"role":"client"})", nullptr},
        SettingsCase{"UnixPathNumber", "unix:stream", R"({"role":"client","path":5})", nullptr},
        SettingsCase{"UnixRoleMissing", "unix:stream", R"({"path":"/tmp/x.sock"})", nullptr},
        SettingsCase{"UnixReadBufferSizeText", "unix:stream",
                     R"({"role":"client","path":"/tmp/x.sock","readBufferSize":"1"})", nullptr}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      // gtest requires each name to be unique and made of letters, digits and underscores; the
      // names given are.
      return std::string(info.param.name);
    });

TEST(StreamSettings, ConfigFailureOfAWronglyTypedNumberNamesTheValue) {
  Json settings = {{"role", "client"}, {"host", "127.0.0.1"}, {"port", "5000"}};
  try {
    // A port given as text cannot be read as a number, so the reader throws before any endpoint is
    // made.
    protocolInstanceFromConfigTCP(settings);
    FAIL() << "no configuration failure";
  } catch (const ConfigFailure& e) {
    // The failure message quotes the offending value, 5000.
    EXPECT_STREQ(e.what(), "Supplied f64 value '5000' was not a float64");
  }
}

}  // namespace
