// Chunks, their origins and the endpoint contracts every endpoint kind implements.
//
// A chunk is written only by the thread that creates it, before it is queued; afterwards any
// number of threads read it without locks. ChunkPtr's count is atomic, so copies may cross threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/address.hpp"
#include "support/error.hpp"
#include "support/queue.hpp"

namespace chanweave {

// The name of an endpoint kind; also the `protocol` of a member entry.
using ProtocolName = std::string_view;
inline constexpr ProtocolName kProtocolTCP = "tcp";
inline constexpr ProtocolName kProtocolUDP = "udp";
inline constexpr ProtocolName kProtocolUnixStream = "unix:stream";
inline constexpr ProtocolName kProtocolSerial = "serial";
inline constexpr ProtocolName kProtocolPTY = "pty";

using SharedText = std::shared_ptr<const std::string>;

struct ChunkOriginTCP {
  NetAddr LocalAddr;
  NetAddr RemoteAddr;
  ProtocolName GetProtocol() const { return kProtocolTCP; }
};
struct ChunkOriginUDP {
  NetAddr LocalAddr;
  NetAddr RemoteAddr;
  ProtocolName GetProtocol() const { return kProtocolUDP; }
};
struct ChunkOriginUnixStream {
  SharedText Path;
  ProtocolName GetProtocol() const { return kProtocolUnixStream; }
};
struct ChunkOriginSerial {
  SharedText Path;
  ProtocolName GetProtocol() const { return kProtocolSerial; }
};
struct ChunkOriginPTY {
  SharedText Path;
  ProtocolName GetProtocol() const { return kProtocolPTY; }
};

// Where a chunk came from: one of the five plain records, held inline in the chunk.
class ChunkOrigin {
 public:
  using Kind = std::variant<ChunkOriginTCP, ChunkOriginUDP, ChunkOriginUnixStream,
                            ChunkOriginSerial, ChunkOriginPTY>;
  ChunkOrigin() : kind_(ChunkOriginPTY{}) {}
  template <typename K>
  ChunkOrigin(K k) : kind_(std::move(k)) {}  // NOLINT: any of the five kinds converts

  ProtocolName GetProtocol() const {
    return std::visit([](const auto& k) { return k.GetProtocol(); }, kind_);
  }
  const Kind& kind() const { return kind_; }
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind_);
  }

 private:
  Kind kind_;
};

class ChunkPtr;

// The bytes of one read plus their origin, in one allocation with the read buffer. Immutable
// once published through a ChunkPtr.
class Chunk {
 public:
  std::span<const uint8_t> data() const { return {bytes(), size_}; }
  size_t size() const { return size_; }
  const ChunkOrigin& origin() const { return origin_; }

 private:
  friend class ChunkPtr;
  friend class ChunkBuffer;
  Chunk(size_t capacity) : capacity_(capacity) {}
  uint8_t* bytes() const {
    return reinterpret_cast<uint8_t*>(const_cast<Chunk*>(this)) + headerSize();
  }
  static constexpr size_t headerSize() {
    return (sizeof(Chunk) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
  }

  mutable std::atomic<uint32_t> refs_{1};
  size_t size_ = 0;
  size_t capacity_;
  ChunkOrigin origin_;
};

// Shared, read-only reference to a chunk; the chunk lives as long as its last holder.
class ChunkPtr {
 public:
  ChunkPtr() = default;
  ChunkPtr(const ChunkPtr& o) : p_(o.p_) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  ChunkPtr(ChunkPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ChunkPtr& operator=(ChunkPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ChunkPtr() { reset(); }

  void reset();
  const Chunk* get() const { return p_; }
  const Chunk& operator*() const { return *p_; }
  const Chunk* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ChunkPtr& a, const ChunkPtr& b) { return a.p_ == b.p_; }

 private:
  friend class ChunkBuffer;
  explicit ChunkPtr(Chunk* p) : p_(p) {}
  Chunk* p_ = nullptr;
};

// A fresh read buffer that becomes a chunk without copying. Owned by the one reading thread.
class ChunkBuffer {
 public:
  // Empty (valid() false) when the memory cannot be had.
  explicit ChunkBuffer(size_t capacity);
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  bool valid() const { return chunk_ != nullptr; }
  uint8_t* data() { return chunk_->bytes(); }
  size_t capacity() const { return chunk_->capacity_; }
  // Publishes the first n bytes with their origin; the buffer is empty afterwards.
  ChunkPtr finish(size_t n, ChunkOrigin origin);

 private:
  Chunk* chunk_;
};

// A chunk holding a copy of bytes; for tests and tools, never on the relay path.
ChunkPtr makeChunk(std::string_view bytes, ChunkOrigin origin = {});

using ChunkQueue = BoundedQueue<ChunkPtr>;
using ChunkQueuePtr = std::shared_ptr<ChunkQueue>;

inline constexpr size_t kEndpointQueueCapacity = 64;
inline constexpr size_t kSendQueueCapacity = 32;
inline constexpr size_t kRouteQueueCapacity = 256;

// Every endpoint: Close may be called from any thread, more than once, while a read or Send is
// in progress. GetProtocol is a constant.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual void Close() = 0;
  virtual ProtocolName GetProtocol() const = 0;
};

// An endpoint whose incoming bytes can be routed. The queue (capacity 64) is the same on every
// call, is taken by exactly one consumer, and is closed by the endpoint once it stops producing.
class Source {
 public:
  virtual ~Source() = default;
  virtual ChunkQueuePtr GetChunkSource() = 0;
};

// An endpoint to which chunks can be written. An error tells the caller to drop the endpoint.
// TrySend is Send for a caller that must not wait for a peer to make room: it returns nothing
// when it cannot finish the chunk at once (an endpoint that cannot tell always says so), and the
// caller then gives that same chunk to Send next, which finishes whatever TrySend began. Send and
// TrySend are never called at the same time on one endpoint.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Send(const ChunkPtr& chunk) = 0;
  virtual std::optional<Error> TrySend(const ChunkPtr&) { return std::nullopt; }
};

using ProtocolPtr = std::shared_ptr<Protocol>;

// The run-time question "does this endpoint implement Source / Sink"; null when it does not.
inline Source* asSource(Protocol* p) { return dynamic_cast<Source*>(p); }
inline Sink* asSink(Protocol* p) { return dynamic_cast<Sink*>(p); }

}  // namespace chanweave
