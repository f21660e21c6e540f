// A stream client endpoint: connects out to one address, puts every read of the current
// connection on its chunk queue, writes Send's chunks to that connection, and reconnects after a
// one-second pause for as long as it lives. Traits (TcpTraits, UnixStreamTraits) supply the
// address, how to connect, the socket options and the log texts.
//
// Threads: the connect thread runs connect(); Send and TrySend are called by routing threads
// (serialised by connectionLock); Close and GetChunkSource by any thread, Close more than once.
// connectionLock guards connection and unfinished and is held by Send and TrySend for their whole
// call, writes included.
// currentLock guards current, the socket of connection: Close reaches it without connectionLock so
// that a Send blocked in a write to a peer that stopped reading is woken, not waited for.
// Lock order: connectionLock before currentLock. alive is atomic; the rest is fixed at creation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "protocols/stream.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {

template <typename Traits>
class StreamClient : public Protocol, public Source, public Sink {
 public:
  using Address = typename Traits::Address;

  // Creates the endpoint and starts its connect thread.
  static std::shared_ptr<StreamClient> start(Address address, int64_t readBufferSize);

  void Close() override;
  ProtocolName GetProtocol() const override { return Traits::kProtocol; }
  ChunkQueuePtr GetChunkSource() override { return chunks; }
  Error Send(const ChunkPtr& chunk) override;
  std::optional<Error> TrySend(const ChunkPtr& chunk) override;

 private:
  StreamClient(Address address, int64_t readBufferSize);
  // Body of the connect thread; holds the endpoint alive until it ends.
  static void connect(std::shared_ptr<StreamClient> self);
  // Stores a new connection unless Close has run; false means it must not be kept.
  bool keep(const StreamConnectionPtr& conn);
  void readLoop(const StreamConnection& conn);
  void forget(const StreamConnectionPtr& conn);
  // Send's body under connectionLock. Without waiting: nothing when the socket does not take the
  // whole chunk now, having noted in unfinished what it did take.
  std::optional<Error> sendLocked(const ChunkPtr& chunk, bool wait);

  // A chunk TrySend began and left for Send to finish, on the connection it began on.
  struct Unfinished {
    ChunkPtr chunk;
    StreamConnectionPtr conn;
    size_t written = 0;
  };

  const int64_t readBufferSize;
  StreamConnectionPtr connection;
  Unfinished unfinished;
  std::mutex connectionLock;
  std::atomic<bool> alive{true};
  const Address address;  // the server: tcpAddr or unixAddr
  const std::string addressText;
  const ChunkQueuePtr chunks;
  std::mutex currentLock;
  DescriptorPtr current;
};

template <typename Traits>
StreamClient<Traits>::StreamClient(Address address_, int64_t readBufferSize_)
    : readBufferSize(effectiveReadBufferSize(readBufferSize_)),
      address(std::move(address_)),
      addressText(Traits::addressText(address)),
      chunks(std::make_shared<ChunkQueue>(kEndpointQueueCapacity)) {}

template <typename Traits>
std::shared_ptr<StreamClient<Traits>> StreamClient<Traits>::start(Address address,
                                                                  int64_t readBufferSize) {
  std::shared_ptr<StreamClient> client(new StreamClient(std::move(address), readBufferSize));
  spawn([client] { connect(client); });
  return client;
}

template <typename Traits>
void StreamClient<Traits>::connect(std::shared_ptr<StreamClient> self) {
  logf(Traits::kEstablishing, self->addressText);
  while (self->alive) {
    Result<StreamConnectionPtr> dialed = Traits::dial(self->address);
    if (!dialed) {
      logf(Traits::kConnectFailed, self->addressText, dialed.err);
    } else if (Error err = clearReadTimeLimit(*dialed.value->socket)) {
      logf(Traits::kClientReadLimitFailed, dialed.value->remoteText, err);
      dialed.value->socket->Close();
    } else if (!self->keep(dialed.value)) {
      // Close ran while the connect was under way: nothing is left to wait for.
      dialed.value->socket->Close();
      break;
    } else {
      logf(Traits::kClientConsuming, self->readBufferSize, self->addressText);
      self->readLoop(*dialed.value);
      self->forget(dialed.value);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  self->chunks->close();
}

template <typename Traits>
bool StreamClient<Traits>::keep(const StreamConnectionPtr& conn) {
  std::lock_guard<std::mutex> lock(connectionLock);
  std::lock_guard<std::mutex> currentGuard(currentLock);
  // Close clears alive before it looks at current, so under currentLock either this sees alive
  // false or Close sees the new socket.
  if (!alive) return false;
  connection = conn;
  current = conn->socket;
  return true;
}

template <typename Traits>
void StreamClient<Traits>::readLoop(const StreamConnection& conn) {
  for (;;) {
    ChunkRead r = readChunk(*conn.socket, static_cast<size_t>(readBufferSize), conn.origin);
    if (r.err) {
      logf(Traits::kClientReadFailed, conn.remoteText, r.err);
      return;
    }
    chunks->put(std::move(r.chunk));
  }
}

template <typename Traits>
void StreamClient<Traits>::forget(const StreamConnectionPtr& conn) {
  // Closed before taking the lock, so that a Send blocked writing to it fails and lets go.
  conn->socket->Close();
  std::lock_guard<std::mutex> lock(connectionLock);
  std::lock_guard<std::mutex> currentGuard(currentLock);
  connection = nullptr;
  current = nullptr;
}

template <typename Traits>
Error StreamClient<Traits>::Send(const ChunkPtr& chunk) {
  std::lock_guard<std::mutex> lock(connectionLock);
  return *sendLocked(chunk, true);
}

template <typename Traits>
std::optional<Error> StreamClient<Traits>::TrySend(const ChunkPtr& chunk) {
  std::lock_guard<std::mutex> lock(connectionLock);
  return sendLocked(chunk, false);
}

template <typename Traits>
std::optional<Error> StreamClient<Traits>::sendLocked(const ChunkPtr& chunk, bool wait) {
  // What TrySend wrote of this very chunk is not written again; on a newer connection the chunk
  // starts over, its beginning having gone with the old one.
  size_t from = 0;
  if (unfinished.chunk == chunk && unfinished.conn == connection) from = unfinished.written;
  unfinished = {};
  if (!connection) {
    if (alive) return Error{};  // between connections: dropped
    return Error("connection has been explicitly terminated");
  }
  std::span<const uint8_t> rest = chunk->data().subspan(from);
  IoResult r;
  if (wait) {
    r = connection->socket->writeAll(rest);
  } else {
    r = connection->socket->writeWithoutWaiting(rest);
    if (!r.err && r.n < rest.size()) {
      unfinished = {chunk, connection, from + r.n};
      return std::nullopt;
    }
  }
  if (r.err) {
    logf(Traits::kClientWriteFailed, connection->remoteText, r.err);
    connection->socket->Close();
    std::lock_guard<std::mutex> currentGuard(currentLock);
    connection = nullptr;
    current = nullptr;
  }
  return Error{};
}

template <typename Traits>
void StreamClient<Traits>::Close() {
  logf(Traits::kClientClosing, addressText);
  alive = false;
  DescriptorPtr socket;
  {
    std::lock_guard<std::mutex> currentGuard(currentLock);
    socket = current;
  }
  // The connect thread's read fails and clears the connection; a Send in a write fails too.
  if (socket) socket->Close();
}

}  // namespace chanweave
