// The one owning wrapper for sockets, serial ports and terminals.
//
// Any thread may call any operation. Close() from another thread makes a blocked read, receive,
// write, send, accept or connect fail at once (sockets: shutdown; terminals: a wake-up eventfd
// that every wait polls). The number is released only when the last operation in progress has
// let go, so a closed number is never reused under a thread still using it.
// mutex_ guards closed_, users_ and released_.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "support/address.hpp"
#include "support/error.hpp"

namespace chanweave {

class Descriptor;
using DescriptorPtr = std::shared_ptr<Descriptor>;

// Count of bytes moved, or the error. A read of 0 bytes without error is the end of the stream.
struct IoResult {
  size_t n = 0;
  Error err;
};

class Descriptor {
 public:
  enum class Kind { Socket, Terminal };

  // Takes ownership of fd. Terminals are switched to non-blocking mode and waited on with poll.
  static DescriptorPtr adopt(int fd, Kind kind);
  // socket(2) with close-on-exec.
  static Result<DescriptorPtr> openSocket(int family, int type, int protocol = 0);

  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  IoResult read(void* buf, size_t size);
  IoResult write(const void* buf, size_t size);
  // Writes every byte, resuming after partial writes; stops at the first failure.
  IoResult writeAll(std::span<const uint8_t> data);
  // Sockets only: writes what the socket takes at once, never waiting; 0 bytes when it is full.
  IoResult writeWithoutWaiting(std::span<const uint8_t> data);
  IoResult recvFrom(void* buf, size_t size, sockaddr_storage& from, socklen_t& fromLen);
  IoResult sendTo(const void* buf, size_t size, const sockaddr* to, socklen_t toLen);
  Result<DescriptorPtr> accept(sockaddr_storage& peer, socklen_t& peerLen);
  Error connect(const sockaddr* to, socklen_t toLen);
  Error bind(const sockaddr* addr, socklen_t len);
  Error listen(int backlog);
  Error setOption(int level, int name, int value);

  Result<NetAddr> localNetAddr();
  Result<NetAddr> remoteNetAddr();
  Result<std::string> localUnixText();
  Result<std::string> remoteUnixText();

  // Wakes every blocked operation and refuses new ones; releases the number once unused.
  // A second call does nothing.
  void Close();
  bool closed() const;

  // The error every operation gives once the descriptor has been closed locally.
  static const Error& closedError();

 private:
  Descriptor(int fd, int wakeFd, Kind kind);
  bool acquire();
  void release();
  void releaseLocked();
  // Terminals: waits until fd is ready for events or the descriptor is closed.
  Error waitReady(short events);

  const int fd_;
  const int wakeFd_;  // terminals only, else -1
  const Kind kind_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool released_ = false;
  int users_ = 0;

  friend class DescriptorUse;
};

// Holds the descriptor's number open for the duration of a scope (for ioctl, tcsetattr and
// other calls the wrapper does not cover). ok() is false when the descriptor was closed.
class DescriptorUse {
 public:
  explicit DescriptorUse(Descriptor& d) : d_(d), ok_(d.acquire()) {}
  ~DescriptorUse() {
    if (ok_) d_.release();
  }
  DescriptorUse(const DescriptorUse&) = delete;
  DescriptorUse& operator=(const DescriptorUse&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return d_.fd_; }

 private:
  Descriptor& d_;
  bool ok_;
};

}  // namespace chanweave
