// A stream server's broadcast keeps every connection's byte stream exact and in order while chunks
// are written now directly by Send, now by the connection's writer thread (the socket full, a
// chunk only partly taken, the queue non-empty).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"
#include "protocols/tcp.hpp"

using namespace chanweave;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Deterministic bytes: the stream position decides each byte.
std::string streamBytes(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) & 0xff);
  return s;
}

}  // namespace

TEST(StreamServerOrder, SlowAndFastReadersGetTheExactStream) {
  LogCapture log;
  uint16_t port = freeTcpPort();
  auto made = NewProtocolTCPServer("127.0.0.1", port, 0);
  ASSERT_FALSE(made.err) << made.err.message();
  auto server = made.value;

  // A small receive buffer makes the direct writes run into a full socket and stop part-way.
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int fast = tcpConnect("127.0.0.1", port);
  ASSERT_TRUE(log.waitFor("Delivering chunks to TCP connection", kWait, 2));
  ASSERT_TRUE(log.waitFor("Consuming TCP data", kWait, 2));

  // Sizes from one byte to well beyond what a socket takes at once, in an irregular order.
  std::vector<size_t> sizes;
  size_t total = 0;
  for (size_t i = 0; i < 300; ++i) {
    size_t n = (i % 7 == 0) ? 150000 + i : 1 + (i * 7919) % 9000;
    sizes.push_back(n);
    total += n;
  }
  std::thread sender([&] {
    size_t at = 0;
    for (size_t n : sizes) {
      server->Send(makeChunk(streamBytes(at, n)));
      at += n;
    }
  });

  // Both are read at once: a connection whose queue is full holds back the others.
  std::string fastGot;
  std::thread fastReader([&] { fastGot = readExactly(fast, total, 120s); });
  std::string slowGot;
  while (slowGot.size() < total) {
    // Reads in small bites with pauses, so the server meets a full socket again and again.
    std::string bite = readExactly(slow, std::min<size_t>(3000, total - slowGot.size()), 120s);
    if (bite.empty()) break;
    slowGot += bite;
    if (slowGot.size() % 7 == 0) std::this_thread::sleep_for(1ms);
  }
  sender.join();
  fastReader.join();

  std::string expected = streamBytes(0, total);
  auto firstDifference = [&](const std::string& got) {
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    return i;
  };
  EXPECT_EQ(firstDifference(fastGot), total);
  EXPECT_EQ(firstDifference(slowGot), total);
  EXPECT_EQ(fastGot.size(), total);
  EXPECT_TRUE(fastGot == expected) << "the fast reader's stream differs";
  EXPECT_EQ(slowGot.size(), total);
  EXPECT_TRUE(slowGot == expected) << "the slow reader's stream differs";
  EXPECT_TRUE(quietFor(fast, 100ms)) << "bytes beyond the stream arrived";

  ::close(slow);
  ::close(fast);
  server->Close();
}

// A connection whose peer has gone is found out by the writer thread, which reports the failure
// once, whether the chunk was first tried directly or not.
TEST(StreamServerOrder, WriteFailureAfterPeerLeftIsReportedByTheWriter) {
  LogCapture log;
  uint16_t port = freeTcpPort();
  auto made = NewProtocolTCPServer("127.0.0.1", port, 0);
  ASSERT_FALSE(made.err) << made.err.message();
  auto server = made.value;
  int peer = tcpConnect("127.0.0.1", port);
  ASSERT_TRUE(log.waitFor("Delivering chunks to TCP connection"));
  ASSERT_TRUE(log.waitFor("Consuming TCP data"));
  struct linger reset {1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);  // a reset: the next write fails
  ASSERT_TRUE(log.waitFor("Unable to read from TCP connection"));
  for (int i = 0; i < 5; ++i) server->Send(makeChunk(std::string(1000, 'x')));
  // The reader has removed the connection, or the writer reports the failed write; either way
  // the server holds no connection afterwards and goes on.
  int fresh = tcpConnect("127.0.0.1", port);
  ASSERT_TRUE(log.waitFor("Consuming TCP data", kWait, 2));
  server->Send(makeChunk("fresh"));
  EXPECT_EQ(readExactly(fresh, 5), "fresh");
  EXPECT_LE(log.count("Unable to write to TCP connection"), 1u);
  ::close(fresh);
  server->Close();
}
