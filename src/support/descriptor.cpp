/*
 * Implements the owning wrapper for sockets and terminals. Every operation first takes a
 * DescriptorUse, which counts it as a user under mutex_ and refuses it with closedError once Close
 * has run. Close marks the descriptor closed. If users remain, it wakes them by shutting a socket
 * down or by writing to a terminal's eventfd, and the last release then closes the number, so the
 * number is never closed under a system call still using it. Socket calls block in the kernel,
 * while terminal calls run non-blocking and park in waitReady. After a failure or an empty read,
 * the data, accept and connect operations recheck closed(), so a local Close reports closedError
 * rather than the errno the shutdown caused.
 */
#include "support/descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace chanweave {

Descriptor::Descriptor(int fd, int wakeFd, Kind kind) : fd_(fd), wakeFd_(wakeFd), kind_(kind) {}

// Runs when the last DescriptorPtr goes away. It marks the descriptor closed and closes the number
// unless Close or a release already did.
Descriptor::~Descriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  if (!released_) releaseLocked();
}

DescriptorPtr Descriptor::adopt(int fd, Kind kind) {
  int wakeFd = -1;
  // Only a terminal gets non-blocking mode and a wake-up eventfd, because a socket is woken by
  // shutdown instead. If eventfd fails, wakeFd stays -1 and waitReady polls fd alone.
  if (kind == Kind::Terminal) {
    int flags = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the mode is left as it was.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return DescriptorPtr(new Descriptor(fd, wakeFd, kind));
}

Result<DescriptorPtr> Descriptor::openSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error::fromErrno(errno);
  return adopt(fd, Kind::Socket);
}

const Error& Descriptor::closedError() {
  // Never destroyed: detached threads may still fail a read while the process exits.
  static const Error* e = new Error("use of closed file descriptor");
  return *e;
}

// Refused once closed, so no new operation can start on a number that is about to be released.
bool Descriptor::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Descriptor::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the last user after a Close releases the number. released_ keeps the number from being
  // closed twice.
  if (--users_ == 0 && closed_ && !released_) releaseLocked();
}

// The caller holds mutex_. released_ is set first so that every later path skips the close.
void Descriptor::releaseLocked() {
  released_ = true;
  ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Descriptor::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // With no operation in progress, the number can go at once: Close on an idle socket closes fd_
  // here and returns.
  if (users_ == 0) {
    releaseLocked();
    return;
  }
  // Somebody is inside an operation: wake them, and let the last one release the number.
  if (kind_ == Kind::Socket) {
    ::shutdown(fd_, SHUT_RDWR);
  } else if (wakeFd_ >= 0) {
    // Writing 1 makes the eventfd readable. Nothing ever reads the count back, so it stays
    // readable, and one write wakes every waiter's poll and any poll that starts later.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool Descriptor::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// closed() is checked before each poll, so a Close that lands between the failed read or write and
// this wait is not missed.
Error Descriptor::waitReady(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (closed()) return closedError();
    // Waits with no timeout. Only slot 0 is polled when there is no eventfd.
    int rc = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    // A wake-up wins over fd readiness. Any event on fd, POLLERR or POLLHUP included, counts as
    // ready, so the retried call reports the real outcome.
    if (fds[1].revents != 0 || closed()) return closedError();
    if (fds[0].revents != 0) return {};
  }
}

IoResult Descriptor::read(void* buf, size_t size) {
  DescriptorUse use(*this);
  if (!use.ok()) return {0, closedError()};
  for (;;) {
    ssize_t n = kind_ == Kind::Socket ? ::recv(fd_, buf, size, 0) : ::read(fd_, buf, size);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      // A shutdown by our own Close also reads as the end of the stream.
      if (closed()) return {0, closedError()};
      return {0, {}};
    }
    if (errno == EINTR) continue;
    // Only a terminal, being non-blocking, reports EAGAIN. It waits for input or a Close, then
    // retries the read.
    if (kind_ == Kind::Terminal && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitReady(POLLIN)) return {0, e};
      continue;
    }
    if (closed()) return {0, closedError()};
    return {0, Error::fromErrno(errno)};
  }
}

IoResult Descriptor::write(const void* buf, size_t size) {
  DescriptorUse use(*this);
  if (!use.ok()) return {0, closedError()};
  for (;;) {
    ssize_t n =
        kind_ == Kind::Socket ? ::send(fd_, buf, size, MSG_NOSIGNAL) : ::write(fd_, buf, size);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (kind_ == Kind::Terminal && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitReady(POLLOUT)) return {0, e};
      continue;
    }
    if (closed()) return {0, closedError()};
    return {0, Error::fromErrno(errno)};
  }
}

IoResult Descriptor::writeWithoutWaiting(std::span<const uint8_t> data) {
  DescriptorUse use(*this);
  if (!use.ok()) return {0, closedError()};
  for (;;) {
    // MSG_DONTWAIT makes this one send non-blocking even on a blocking socket, and send limits it
    // to sockets.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    // A full socket buffer is not an error: the caller sees 0 bytes and no error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    if (closed()) return {0, closedError()};
    return {0, Error::fromErrno(errno)};
  }
}

// Each write takes its own DescriptorUse. On failure, the bytes already written come back with the
// error. For example, 10 bytes taken as 6 and then 4 need two writes and return 10 with no error.
IoResult Descriptor::writeAll(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    IoResult r = write(data.data() + done, data.size() - done);
    if (r.err) return {done, r.err};
    done += r.n;
  }
  return {done, {}};
}

IoResult Descriptor::recvFrom(void* buf, size_t size, sockaddr_storage& from, socklen_t& fromLen) {
  DescriptorUse use(*this);
  if (!use.ok()) return {0, closedError()};
  for (;;) {
    // fromLen is reset on every try because recvfrom overwrites it with the sender's length.
    fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // An empty datagram is data; an empty result after our own shutdown is the close.
    if (closed()) return {0, closedError()};
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, Error::fromErrno(errno)};
  }
}

IoResult Descriptor::sendTo(const void* buf, size_t size, const sockaddr* to, socklen_t toLen) {
  DescriptorUse use(*this);
  if (!use.ok()) return {0, closedError()};
  for (;;) {
    ssize_t n = ::sendto(fd_, buf, size, MSG_NOSIGNAL, to, toLen);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (closed()) return {0, closedError()};
    return {0, Error::fromErrno(errno)};
  }
}

Result<DescriptorPtr> Descriptor::accept(sockaddr_storage& peer, socklen_t& peerLen) {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  for (;;) {
    peerLen = sizeof peer;
    // accept4 sets close-on-exec on the new socket in the same call.
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection accepted just as Close ran is closed here rather than handed out.
      if (closed()) {
        ::close(fd);
        return closedError();
      }
      // The new connection is a separate Descriptor with its own close state.
      return adopt(fd, Kind::Socket);
    }
    if (errno == EINTR) continue;
    if (closed()) return closedError();
    return Error::fromErrno(errno);
  }
}

Error Descriptor::connect(const sockaddr* to, socklen_t toLen) {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  int rc = ::connect(fd_, to, toLen);
  // A close that lands just before the call cannot interrupt it; report it once it returns.
  if (rc == 0) return closed() ? closedError() : Error{};
  int err = errno;
  // EINPROGRESS comes from a non-blocking socket and EINTR from a signal. Either way, the code
  // waits for writability and then reads the outcome from SO_ERROR.
  if (err == EINTR || err == EINPROGRESS) {
    // The connect goes on in the background after a signal; wait for its outcome.
    pollfd pfd{fd_, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return closed() ? closedError() : Error{};
  }
  if (closed()) return closedError();
  return Error::fromErrno(err);
}

Error Descriptor::bind(const sockaddr* addr, socklen_t len) {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  if (::bind(fd_, addr, len) != 0) return Error::fromErrno(errno);
  return {};
}

Error Descriptor::listen(int backlog) {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  if (::listen(fd_, backlog) != 0) return Error::fromErrno(errno);
  return {};
}

Error Descriptor::setOption(int level, int name, int value) {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) return Error::fromErrno(errno);
  return {};
}

Result<NetAddr> Descriptor::localNetAddr() {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // getsockname shrinks len to the address's real size, which fromSockaddr needs to tell IPv4 from
  // IPv6.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Error::fromErrno(errno);
  return NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<NetAddr> Descriptor::remoteNetAddr() {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Error::fromErrno(errno);
  return NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<std::string> Descriptor::localUnixText() {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  // len reports how much of sun_path holds the name. A length that ends at sun_path gives "@" for
  // an unbound socket.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return Error::fromErrno(errno);
  return unixAddrText(sa, len);
}

Result<std::string> Descriptor::remoteUnixText() {
  DescriptorUse use(*this);
  if (!use.ok()) return closedError();
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return Error::fromErrno(errno);
  return unixAddrText(sa, len);
}

}  // namespace chanweave
