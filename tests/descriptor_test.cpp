/*
 * Checks that closing a Descriptor from one thread wakes another thread blocked in read, writeAll,
 * accept or recvFrom, and that every later call then fails with the closed error. The blocked call
 * runs through startBlocked, which reads /proc to see that its thread really sleeps in the system
 * call before the test calls Close. Pair objects give the descriptor under test plus a raw peer
 * number that the Pair closes on destruction. Further tests show that a DescriptorUse keeps the
 * number open across Close until it ends, and they check how resolveAddress parses host texts.
 */
#include "support/descriptor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/address.hpp"

using namespace chanweave;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Whether thread tid sleeps in a system call other than a futex (so not on a lock, but in the
// operation under test).
bool blockedInSyscall(pid_t tid) {
  // The per-thread /proc entry is keyed by the kernel thread id, which is why startBlocked reports
  // gettid and not a std::thread id.
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The state letter follows the name in parentheses, as in "1234 (name) S ...", so it sits two
  // characters after the last ')'; rfind copes with a name that itself contains ')'.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S')
    return false;
  std::ifstream syscallFile(base + "/syscall");
  std::string first;
  if (!(syscallFile >> first)) return true;  // not offered: the sleep state has to do
  // "running" means the thread is on a CPU and not inside any system call.
  if (first == "running") return false;
  // The first field is the system call number in decimal; a futex sleep means a wait on a lock,
  // not on the descriptor.
  return first != std::to_string(SYS_futex);
}

// Runs op on a thread of its own, waits until that thread sleeps inside it, then lets the test
// close. The result arrives through the future.
template <typename T>
std::future<T> startBlocked(std::function<T()> op) {
  auto tidPromise = std::make_shared<std::promise<pid_t>>();
  auto result = std::make_shared<std::promise<T>>();
  std::future<T> f = result->get_future();
  std::future<pid_t> tid = tidPromise->get_future();
  // The thread is detached and owns shared copies of both promises, so it can still set them after
  // this function returns or after the test gives up on the future.
  std::thread([op, tidPromise, result] {
    // The id is published before op runs, so the caller can watch the thread while it is blocked.
    tidPromise->set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    result->set_value(op());
  }).detach();
  // This waits until the thread exists, so t names a live task entry when polling starts.
  pid_t t = tid.get();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls every 2 ms until kWait runs out; if op returns at once, its task entry disappears and
  // blockedInSyscall keeps answering false.
  while (!blockedInSyscall(t) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  // A non-blocking operation only marks the test failed, and the future is still returned so the
  // caller can go on.
  EXPECT_TRUE(blockedInSyscall(t)) << "the operation did not block";
  return f;
}

// mine is the descriptor under test; peer is a plain number that tests may close early, setting it
// to -1 so the destructor does not close a number that may have been reused.
struct Pair {
  DescriptorPtr mine;
  int peer = -1;  // the other end, or -1
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The connect goes to whatever port tcpListen leaves in port; the connection is already queued, so
// accept4 returns without waiting and the listener can be closed.
std::unique_ptr<Pair> tcpPair() {
  auto p = std::make_unique<Pair>();
  uint16_t port = 0;
  int listener = tcpListen("127.0.0.1", port);
  auto s = Descriptor::openSocket(AF_INET, SOCK_STREAM);
  sockaddr_in sa = loopback(port);
  EXPECT_FALSE(s.value->connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  p->peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  p->mine = s.value;
  return p;
}

std::unique_ptr<Pair> unixPair() {
  auto p = std::make_unique<Pair>();
  int fds[2];
  // Only fds[0] is wrapped; fds[1] stays a raw number and acts as the other end.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  p->mine = Descriptor::adopt(fds[0], Descriptor::Kind::Socket);
  p->peer = fds[1];
  return p;
}

// A pseudo-terminal master as a Terminal descriptor; peer is the slave, kept open.
std::unique_ptr<Pair> ptyPair() {
  auto p = std::make_unique<Pair>();
  // grantpt and unlockpt must succeed before ptsname's slave can be opened; O_NOCTTY keeps either
  // side from becoming the controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  p->peer = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(p->peer, 0);
  p->mine = Descriptor::adopt(master, Descriptor::Kind::Terminal);
  return p;
}

// Both conditions must hold: an Error must be set, and its message must match closedError's,
// because that message is what the test compares.
bool isClosedError(const Error& e) {
  return e && e.message() == Descriptor::closedError().message();
}

}  // namespace

TEST(Descriptor, CloseWakesABlockedRead) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Pair>()> make;
  };
  const Case cases[] = {{"tcp", tcpPair}, {"unix stream", unixPair}, {"pty", ptyPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pair> p = c.make();
    DescriptorPtr d = p->mine;
    // d is captured by value, so the descriptor stays alive inside the thread after Close.
    std::future<IoResult> f = startBlocked<IoResult>([d] {
      char buf[64];
      return d->read(buf, sizeof buf);
    });
    d->Close();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "the read was not woken";
    IoResult r = f.get();
    // A zero count together with the closed error separates a Close from the end of the stream,
    // which has a zero count and no error.
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(isClosedError(r.err)) << r.err.message();
  }
}

TEST(Descriptor, ReadsDataAndTellsEndOfStreamFromClose) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Pair>()> make;
  };
  const Case cases[] = {{"tcp", tcpPair}, {"unix stream", unixPair}, {"pty", ptyPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pair> p = c.make();
    ASSERT_EQ(::write(p->peer, "abc", 3), 3);
    char buf[16];
    IoResult r = p->mine->read(buf, sizeof buf);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(buf, r.n), "abc");
    // Only the socket cases close the peer to check the end of the stream; the pty case stops
    // after the data check.
    if (std::string(c.name) != "pty") {
      ::close(p->peer);
      p->peer = -1;
      r = p->mine->read(buf, sizeof buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_FALSE(r.err) << "a peer's close is the end of the stream, not an error";
    }
    p->mine->Close();
  }
}

TEST(Descriptor, CloseWakesAWriterBlockedOnAFullBuffer) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Pair>()> make;
  };
  // The pty case is left out; only the two socket kinds are filled until a write blocks.
  const Case cases[] = {{"tcp", tcpPair}, {"unix stream", unixPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pair> p = c.make();
    DescriptorPtr d = p->mine;
    // Far more than any socket buffer holds; the peer never reads.
    auto big = std::make_shared<std::vector<uint8_t>>(64 << 20, 'x');
    // 64 << 20 is 67,108,864 bytes; big is shared so that the buffer outlives this loop iteration
    // while the detached thread still writes it.
    std::future<IoResult> f = startBlocked<IoResult>([d, big] { return d->writeAll(*big); });
    d->Close();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "the write was not woken";
    IoResult r = f.get();
    // A count below the full size shows the write stopped partway through and reported how much
    // went out before the Close.
    EXPECT_LT(r.n, big->size());
    EXPECT_TRUE(isClosedError(r.err)) << r.err.message();
  }
}

TEST(Descriptor, CloseWakesABlockedAccept) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<DescriptorPtr()> make;
  };
  const Case cases[] = {
      {"tcp",
       [] {
         DescriptorPtr d = Descriptor::openSocket(AF_INET, SOCK_STREAM).value;
         // Port 0 lets the kernel pick a free port, so no fixed port can clash.
         sockaddr_in sa = loopback(0);
         EXPECT_FALSE(d->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
         EXPECT_FALSE(d->listen(SOMAXCONN));
         return d;
       }},
      {"unix",
       [&dir] {
         DescriptorPtr d = Descriptor::openSocket(AF_UNIX, SOCK_STREAM).value;
         sockaddr_un sa;
         socklen_t len;
         // A false Error means success; sa and len receive the socket's file path inside dir.
         EXPECT_FALSE(unixSockaddr(dir.sub("listener.sock"), sa, len));
         EXPECT_FALSE(d->bind(reinterpret_cast<sockaddr*>(&sa), len));
         EXPECT_FALSE(d->listen(SOMAXCONN));
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorPtr d = c.make();
    std::future<Error> f = startBlocked<Error>([d] {
      sockaddr_storage peer;
      socklen_t len;
      return d->accept(peer, len).err;
    });
    d->Close();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "the accept was not woken";
    EXPECT_TRUE(isClosedError(f.get()));
  }
}

TEST(Descriptor, CloseWakesABlockedReceiveFrom) {
  // A bound UDP socket that nobody sends to keeps recvFrom asleep until Close.
  DescriptorPtr d = Descriptor::openSocket(AF_INET, SOCK_DGRAM).value;
  sockaddr_in sa = loopback(0);
  ASSERT_FALSE(d->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  std::future<IoResult> f = startBlocked<IoResult>([d] {
    char buf[64];
    sockaddr_storage from;
    socklen_t len;
    return d->recvFrom(buf, sizeof buf, from, len);
  });
  d->Close();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "the receive was not woken";
  EXPECT_TRUE(isClosedError(f.get().err));
}

TEST(Descriptor, EmptyDatagramIsDataNotAnError) {
  DescriptorPtr d = Descriptor::openSocket(AF_INET, SOCK_DGRAM).value;
  sockaddr_in sa = loopback(0);
  ASSERT_FALSE(d->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  // The socket was bound to port 0, so the real port has to be read back before anything can be
  // sent to it.
  uint16_t port = d->localNetAddr().value.port();
  int peer = udpSocket();
  sendUdp(peer, "127.0.0.1", port, "");
  char buf[8];
  sockaddr_storage from;
  socklen_t len;
  // On a datagram socket a zero-byte result is a real message, unlike a stream's zero, which means
  // the end.
  IoResult r = d->recvFrom(buf, sizeof buf, from, len);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 0u);
  // The sender's address still comes back for an empty datagram, so its port must match the
  // peer's.
  EXPECT_EQ(NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len).port(), localPort(peer));
  ::close(peer);
  d->Close();
}

TEST(Descriptor, ClosingTwiceDoesNothingAndEveryLaterCallFails) {
  int before = openDescriptorCount();
  DescriptorPtr d = Descriptor::openSocket(AF_INET, SOCK_DGRAM).value;
  EXPECT_EQ(openDescriptorCount(), before + 1);
  d->Close();
  EXPECT_TRUE(d->closed());
  // With no DescriptorUse alive, Close releases the number straight away.
  EXPECT_EQ(openDescriptorCount(), before) << "no user: the number is released at once";
  d->Close();
  EXPECT_EQ(openDescriptorCount(), before);

  char buf[4];
  sockaddr_storage from;
  socklen_t len;
  // The address is never reached: each call below fails on the closed check first.
  sockaddr_in sa = loopback(9);
  EXPECT_TRUE(isClosedError(d->read(buf, sizeof buf).err));
  EXPECT_TRUE(isClosedError(d->write(buf, sizeof buf).err));
  EXPECT_TRUE(isClosedError(d->recvFrom(buf, sizeof buf, from, len).err));
  EXPECT_TRUE(
      isClosedError(d->sendTo(buf, sizeof buf, reinterpret_cast<sockaddr*>(&sa), sizeof sa).err));
  EXPECT_TRUE(isClosedError(d->accept(from, len).err));
  EXPECT_TRUE(isClosedError(d->connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa)));
  EXPECT_TRUE(isClosedError(d->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa)));
  EXPECT_TRUE(isClosedError(d->setOption(SOL_SOCKET, SO_BROADCAST, 1)));
  EXPECT_TRUE(isClosedError(d->localNetAddr().err));
  // A DescriptorUse taken on a closed descriptor is refused.
  EXPECT_FALSE(DescriptorUse(*d).ok());
}

TEST(Descriptor, NumberIsKeptWhileAUserIsInside) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Pair>()> make;
  };
  const Case cases[] = {{"socket", unixPair}, {"pty", ptyPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Pair> p = c.make();
    DescriptorPtr d = p->mine;
    struct stat original {};
    int fd;
    {
      // While use is alive it holds the number; fd is read from it for fstat.
      DescriptorUse use(*d);
      ASSERT_TRUE(use.ok());
      fd = use.fd();
      // Device and inode identify the open file, because the number alone could be reused by an
      // unrelated file once released.
      ASSERT_EQ(::fstat(fd, &original), 0);
      d->Close();
      EXPECT_TRUE(d->closed());
      // Still the same open file under the same number while the user is inside.
      struct stat now {};
      ASSERT_EQ(::fstat(fd, &now), 0) << "released under a user";
      EXPECT_EQ(now.st_ino, original.st_ino);
      EXPECT_EQ(now.st_dev, original.st_dev);
      char buf[4];
      EXPECT_TRUE(isClosedError(d->read(buf, sizeof buf).err)) << "new users are refused";
      d->Close();
      ASSERT_EQ(::fstat(fd, &now), 0) << "a second close must not release it either";
    }
    struct stat after {};
    // A failed fstat and a number now naming a different file both count as released.
    bool sameStillOpen = ::fstat(fd, &after) == 0 && after.st_ino == original.st_ino &&
                         after.st_dev == original.st_dev;
    EXPECT_FALSE(sameStillOpen) << "the last user lets go: the number is released";
  }
}

TEST(Descriptor, DestroyingReleasesTheNumber) {
  int before = openDescriptorCount();
  {
    // Only the DescriptorPtr going out of scope releases the number here; Close is never called.
    DescriptorPtr d = Descriptor::openSocket(AF_INET, SOCK_STREAM).value;
    EXPECT_EQ(openDescriptorCount(), before + 1);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Resolve, Cases) {
  struct Case {
    std::string host;
    int port;
    // An empty text means the call must fail with a non-empty message.
    std::string text;  // empty: fails
  };
  const Case cases[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"[::1]", 9000, "[::1]:9000"},
      {"::1", 9000, ""},  // an IPv6 literal needs brackets
      {"", 7, "[::]:7"},  // the wildcard
      {"[]", 7, "[::]:7"},
      {"0.0.0.0", 5, "0.0.0.0:5"},
      {"localhost", 53, "127.0.0.1:53"},
      {"[localhost]", 53, "127.0.0.1:53"},  // the first IPv4 address also in brackets
      {"[127.0.0.1]", 6, "127.0.0.1:6"},
      {"[::ffff:10.1.2.3]", 6, "10.1.2.3:6"},
      {"[::1", 9, ""},
      {"a]b", 9, ""},
      {"[::1]x", 9, ""},
  };
  // Each case must resolve the same way for datagram and stream socket types.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      Result<NetAddr> r = resolveAddress(c.host, c.port, type);
      if (c.text.empty()) {
        EXPECT_TRUE(r.err) << r.value.text();
        EXPECT_FALSE(r.err.message().empty());
      } else {
        ASSERT_FALSE(r.err) << r.err.message();
        EXPECT_EQ(r.value.text(), c.text);
        EXPECT_EQ(r.value.port(), c.port);
      }
    }
  }
  EXPECT_TRUE(resolveAddress("", 7, SOCK_DGRAM).value.isUnspecified());
  EXPECT_TRUE(resolveAddress("0.0.0.0", 7, SOCK_DGRAM).value.isUnspecified());
  EXPECT_TRUE(resolveAddress("239.1.2.3", 7, SOCK_DGRAM).value.isMulticast());
  EXPECT_TRUE(resolveAddress("[ff02::1]", 7, SOCK_DGRAM).value.isMulticast());
  // The zone after % is kept in the bracketed text.
  EXPECT_EQ(resolveAddress("[fe80::1%lo]", 7, SOCK_DGRAM).value.text(), "[fe80::1%lo]:7");
}
