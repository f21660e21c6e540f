// Integrity against the real binary: a long deterministic byte stream through a TCP tree path
// and through a bridge arrives byte-exact at a sink that keeps reading (checksums and the first
// differing offset compared), and chunks keep their order per source. The size comes from
// CHANWEAVE_INTEGRITY_BYTES (default 64 MiB, which the sanitizer suites run; `make integrity`
// runs 1 GiB on an optimised build).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "fault_support.hpp"
#include "harness.hpp"

using namespace testing_support;
using namespace fault_support;
using namespace std::chrono_literals;

namespace {

uint64_t streamBytes() {
  const char* env = std::getenv("CHANWEAVE_INTEGRITY_BYTES");
  if (env != nullptr && *env != '\0') return std::strtoull(env, nullptr, 10);
  return 64ull << 20;
}

// The reproducible byte stream: block i of 64 KiB is xorshift output seeded with i.
void fillBlock(uint64_t index, char* out, size_t n) {
  uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + i, &x, std::min<size_t>(8, n - i));
  }
}
constexpr size_t kBlock = 65536;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
  }
};

// Writes total bytes of the stream to fd; returns the checksum of what was written.
uint64_t produce(int fd, uint64_t total) {
  std::string block(kBlock, '\0');
  Fnv sum;
  for (uint64_t off = 0, i = 0; off < total; off += kBlock, ++i) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - off));
    fillBlock(i, block.data(), n);
    sum.add(block.data(), n);
    writeAll(fd, std::string_view(block.data(), n));
  }
  return sum.h;
}

struct Received {
  uint64_t bytes = 0;
  uint64_t checksum = 0;
  int64_t firstDifference = -1;
};

// Reads total bytes from fd, comparing each with the stream; gives up after kWait without data.
Received consume(int fd, uint64_t total) {
  Received r;
  Fnv sum;
  std::string expected(kBlock, '\0');
  std::string buf(kBlock, '\0');
  uint64_t filledFor = UINT64_MAX;
  while (r.bytes < total) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      uint64_t block = r.bytes / kBlock;
      size_t at = static_cast<size_t>(r.bytes % kBlock);
      if (block != filledFor) {
        fillBlock(block, expected.data(), kBlock);
        filledFor = block;
      }
      size_t take = std::min(static_cast<size_t>(n) - done, kBlock - at);
      if (r.firstDifference < 0 &&
          std::memcmp(buf.data() + done, expected.data() + at, take) != 0) {
        for (size_t i = 0; i < take; ++i) {
          if (buf[done + i] != expected[at + i]) {
            r.firstDifference = static_cast<int64_t>(r.bytes + i);
            break;
          }
        }
      }
      sum.add(buf.data() + done, take);
      r.bytes += take;
      done += take;
    }
  }
  r.checksum = sum.h;
  return r;
}

void checkPath(Service& service, int producerFd, int consumerFd) {
  const uint64_t total = streamBytes();
  std::atomic<uint64_t> sent{0};
  std::thread producer([&] { sent = produce(producerFd, total); });
  Received got = consume(consumerFd, total);
  producer.join();
  EXPECT_EQ(got.bytes, total) << service.log().text();
  EXPECT_EQ(got.firstDifference, -1);
  EXPECT_EQ(got.checksum, sent.load());
  std::fprintf(stderr, "verified %llu bytes, checksum %016llx\n",
               static_cast<unsigned long long>(got.bytes),
               static_cast<unsigned long long>(got.checksum));
}

void stopService(Service& service) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(60s), 0) << service.log().text();
  EXPECT_FALSE(hasSanitizerReport(service.log().text()));
}

TEST(IntegrityE2E, TcpTreeRootToLeafIsByteExact) {
  Config config;
  StreamPeer root(StreamKind::TcpServer, config.dir, "root");
  StreamPeer leaf(StreamKind::TcpClient, config.dir, "leaf");
  config.add("tree", {{"topology", "tree"},
                      {"root", root.entry(false, true)},
                      {"members", {{"leaf", leaf.entry(true, false)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  int consumer = leaf.connect(service.log(), 1);
  ASSERT_GE(consumer, 0) << service.log().text();
  int producer = tcpConnect("127.0.0.1", root.port());
  ASSERT_GE(producer, 0);
  checkPath(service, producer, consumer);
  ::close(producer);
  ::close(consumer);
  stopService(service);
}

TEST(IntegrityE2E, BridgeTcpToUnixIsByteExact) {
  Config config;
  StreamPeer in(StreamKind::TcpServer, config.dir, "in");
  StreamPeer out(StreamKind::UnixServer, config.dir, "out");
  config.add("bridge",
             {{"topology", "bridge"},
              {"members", {{"in", in.entry(false, true)}, {"out", out.entry(true, false)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  int consumer = out.connect(service.log(), 1);
  ASSERT_GE(consumer, 0) << service.log().text();
  int producer = tcpConnect("127.0.0.1", in.port());
  ASSERT_GE(producer, 0);
  checkPath(service, producer, consumer);
  ::close(producer);
  ::close(consumer);
  stopService(service);
}

// Two sources into one sink: each datagram is one chunk and is written whole, so the sink's
// stream is a sequence of whole records, and each source's records keep their order.
TEST(IntegrityE2E, ChunkOrderIsKeptPerSource) {
  constexpr size_t kRecord = 1024;
  constexpr uint64_t kPerSource = 20000;
  Config config;
  uint16_t portA = freeUdpPort();
  uint16_t portB = freeUdpPort();
  StreamPeer out(StreamKind::TcpServer, config.dir, "out");
  config.add(
      "order",
      {{"topology", "bridge"},
       {"members",
        {{"a", udpReceiver(portA)}, {"b", udpReceiver(portB)}, {"out", out.entry(true, false)}}}});
  Service service({"-config", config.mainFile()});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  int consumer = out.connect(service.log(), 1);
  ASSERT_GE(consumer, 0);

  auto sendAll = [](uint16_t port, uint64_t source) {
    int fd = udpSocket();
    std::string record(kRecord, '.');
    for (uint64_t seq = 0; seq < kPerSource; ++seq) {
      std::memcpy(record.data(), &source, 8);
      std::memcpy(record.data() + 8, &seq, 8);
      sendUdp(fd, "127.0.0.1", port, record);
    }
    ::close(fd);
  };
  std::thread a(sendAll, portA, 1);
  std::thread b(sendAll, portB, 2);
  a.join();
  b.join();

  std::map<uint64_t, int64_t> last = {{1, -1}, {2, -1}};
  std::map<uint64_t, uint64_t> count;
  std::string pending;
  char buf[65536];
  bool inOrder = true;
  uint64_t records = 0;
  // Reads until the sink has been quiet for two seconds: everything that was sent is through.
  for (;;) {
    pollfd p{consumer, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(consumer, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (; pending.size() - at >= kRecord; at += kRecord) {
      uint64_t source, seq;
      std::memcpy(&source, pending.data() + at, 8);
      std::memcpy(&seq, pending.data() + at + 8, 8);
      ASSERT_TRUE(source == 1 || source == 2) << "a record split or shifted at " << records;
      if (static_cast<int64_t>(seq) <= last[source]) inOrder = false;
      last[source] = static_cast<int64_t>(seq);
      ++count[source];
      ++records;
    }
    pending.erase(0, at);
  }
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(pending.empty()) << "a partial record at the end";
  EXPECT_GT(count[1], 0u);
  EXPECT_GT(count[2], 0u);
  std::fprintf(stderr, "records in order: %llu from a, %llu from b\n",
               static_cast<unsigned long long>(count[1]),
               static_cast<unsigned long long>(count[2]));
  ::close(consumer);
  stopService(service);
}

}  // namespace
