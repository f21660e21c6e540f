// A stream server endpoint: accepts any number of connections, merges what they send into one
// chunk queue, and broadcasts every chunk given to Send to all of them through each connection's
// own send queue and writer thread. Traits (TcpTraits, UnixStreamTraits) supply how accepted
// sockets are described and tuned, what closing the listener involves, and the log texts.
//
// StreamServer threads: the accept thread runs serve(); one reader thread per connection runs
// consumeConnection(); Send and TrySend are called by routing threads; Close and GetChunkSource by
// any thread. connectionsLock guards connections (Close also clears alive and closes chunks under
// it, held exclusively); it is taken before any connection's lock, and Send never holds it while it
// waits for room in a send queue, so no stalled peer keeps Close or a connection's removal waiting.
// alive is atomic; readBufferSize, listener, listenerText and state are fixed at creation.
//
// StreamServerConnection threads: its writer thread runs processQueue(); send and full are called
// by Send and TrySend, Close by the server's threads. lock guards alive and unfinished; sendLock
// makes whole sends exclusive of each other. The send queue needs no outer lock: it refuses items
// once closed and wakes a put waiting for room when it closes.
//
// A chunk sent while nothing is queued or being written is first written at once without waiting
// (as much as the socket takes); only what remains goes to the writer thread. Waking one writer
// thread per connection for every chunk is what a broadcast to thousands of idle connections
// would otherwise spend its time on. unfinished counts the chunks handed to send and not yet
// fully written, so that a direct write never overtakes queued bytes.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocols/stream.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {

// One accepted connection: tcpServerConnection or unixStreamConnection. Shared by the server's
// map and its reader and writer threads.
template <typename Traits>
class StreamServerConnection {
 public:
  explicit StreamServerConnection(StreamConnection conn_)
      : conn(std::move(conn_)), chunks(kSendQueueCapacity) {}

  // Writes chunk at once if the way is clear and the socket takes it all, else queues (the rest
  // of) it for the writer, waiting while the queue is full; dropped once closed.
  void send(const ChunkPtr& chunk);
  // Whether send would have to wait for room. Only send puts on the queue, so room seen here
  // stays until the next send.
  bool full() const { return chunks.size() >= chunks.capacity() && !chunks.closed(); }
  // Closes the socket and the send queue; true only for the call that did it.
  bool Close();
  // Body of the writer thread.
  void processQueue();

  const StreamConnection conn;

 private:
  // A chunk waiting for the writer, and how many of its bytes a direct write already sent.
  struct Pending {
    ChunkPtr chunk;
    size_t written = 0;
  };
  // Writes what the socket takes now, without waiting; 0 on any failure (the writer thread then
  // meets and reports it).
  size_t writeWithoutWaiting(const ChunkPtr& chunk);
  void finishOne();

  BoundedQueue<Pending> chunks;
  bool alive = true;
  size_t unfinished = 0;
  std::mutex lock;
  std::mutex sendLock;
};

template <typename Traits>
class StreamServer : public Protocol, public Source, public Sink {
 public:
  using Connection = StreamServerConnection<Traits>;
  using ListenerState = typename Traits::ListenerState;

  // Takes a listening socket, creates the endpoint and starts its accept thread.
  static std::shared_ptr<StreamServer> start(DescriptorPtr listener, std::string listenerText,
                                             ListenerState state, int64_t readBufferSize);

  void Close() override;
  ProtocolName GetProtocol() const override { return Traits::kProtocol; }
  ChunkQueuePtr GetChunkSource() override { return chunks; }
  // Waits only for room in the send queue of a connection whose peer has fallen behind.
  Error Send(const ChunkPtr& chunk) override;
  // Nothing, and nothing sent, while any connection's send queue is full.
  std::optional<Error> TrySend(const ChunkPtr& chunk) override;

  // The listener's local address as log lines print it.
  const std::string& listenerAddress() const { return listenerText; }
  size_t connectionCount() const;

 private:
  StreamServer(DescriptorPtr listener, std::string listenerText, ListenerState state,
               int64_t readBufferSize);
  static void serve(std::shared_ptr<StreamServer> self);
  static void consumeConnection(std::shared_ptr<StreamServer> self,
                                std::shared_ptr<Connection> connection);
  // Gives the chunk to every connection; without waiting, to none unless all have room.
  bool sendToAll(const ChunkPtr& chunk, bool wait);
  void closeListener();

  const int64_t readBufferSize;
  const DescriptorPtr listener;
  const std::string listenerText;
  const ListenerState state;
  std::atomic<bool> listenerReleased{false};
  // Keyed by the connection object itself: peers whose addresses print alike stay apart.
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> connections;
  mutable std::shared_mutex connectionsLock;
  const ChunkQueuePtr chunks;
  std::atomic<bool> alive{true};
};

template <typename Traits>
bool StreamServerConnection<Traits>::Close() {
  std::lock_guard<std::mutex> guard(lock);
  if (!alive) return false;
  alive = false;
  conn.socket->Close();
  chunks.close();
  return true;
}

template <typename Traits>
void StreamServerConnection<Traits>::send(const ChunkPtr& chunk) {
  std::lock_guard<std::mutex> sending(sendLock);
  bool clear;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!alive) return;
    clear = unfinished++ == 0;
  }
  size_t written = clear ? writeWithoutWaiting(chunk) : 0;
  if (written == chunk->size()) {
    finishOne();
    return;
  }
  chunks.put(Pending{chunk, written});  // refused once closed: nothing waits for it then
}

template <typename Traits>
size_t StreamServerConnection<Traits>::writeWithoutWaiting(const ChunkPtr& chunk) {
  if (chunk->size() == 0) return 0;
  IoResult r = conn.socket->writeWithoutWaiting(chunk->data());
  return r.err ? 0 : r.n;
}

template <typename Traits>
void StreamServerConnection<Traits>::finishOne() {
  std::lock_guard<std::mutex> guard(lock);
  --unfinished;
}

template <typename Traits>
void StreamServerConnection<Traits>::processQueue() {
  logf(Traits::kDelivering, conn.remoteText, conn.localText);
  while (std::optional<Pending> pending = chunks.take()) {
    IoResult r = conn.socket->writeAll(pending->chunk->data().subspan(pending->written));
    if (r.err) {
      Close();
      logf(Traits::kServerWriteFailed, conn.remoteText, conn.localText, r.err);
      while (chunks.take()) {
      }  // what is still queued is discarded now rather than with the connection
      return;
    }
    finishOne();
  }
}

template <typename Traits>
StreamServer<Traits>::StreamServer(DescriptorPtr listener_, std::string listenerText_,
                                   ListenerState state_, int64_t readBufferSize_)
    : readBufferSize(effectiveReadBufferSize(readBufferSize_)),
      listener(std::move(listener_)),
      listenerText(std::move(listenerText_)),
      state(std::move(state_)),
      chunks(std::make_shared<ChunkQueue>(kEndpointQueueCapacity)) {}

template <typename Traits>
std::shared_ptr<StreamServer<Traits>> StreamServer<Traits>::start(DescriptorPtr listener,
                                                                  std::string listenerText,
                                                                  ListenerState state,
                                                                  int64_t readBufferSize) {
  std::shared_ptr<StreamServer> server(new StreamServer(
      std::move(listener), std::move(listenerText), std::move(state), readBufferSize));
  spawn([server] { serve(server); });
  return server;
}

template <typename Traits>
void StreamServer<Traits>::serve(std::shared_ptr<StreamServer> self) {
  logf(Traits::kAwaiting, self->listenerText);
  while (self->alive) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    Result<DescriptorPtr> accepted = self->listener->accept(peer, peerLen);
    if (!accepted) {
      logf(Traits::kAcceptFailed, self->listenerText, accepted.err);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    StreamConnection conn = Traits::describeAccepted(accepted.value, peer, peerLen, self->state);
    Traits::tuneAccepted(conn, self->listenerText);
    if (Error err = clearReadTimeLimit(*conn.socket)) {
      logf(Traits::kServerReadLimitFailed, conn.remoteText, self->listenerText, err);
      conn.socket->Close();
      continue;
    }
    logf(Traits::kAccepted, conn.remoteText, self->listenerText);
    auto connection = std::make_shared<Connection>(std::move(conn));
    {
      std::unique_lock<std::shared_mutex> guard(self->connectionsLock);
      if (!self->alive) {
        guard.unlock();
        connection->Close();
        continue;
      }
      self->connections.emplace(connection.get(), connection);
    }
    spawn([self, connection] { consumeConnection(self, connection); });
    spawn([connection] { connection->processQueue(); });
  }
  self->closeListener();
}

template <typename Traits>
void StreamServer<Traits>::consumeConnection(std::shared_ptr<StreamServer> self,
                                             std::shared_ptr<Connection> connection) {
  const StreamConnection& conn = connection->conn;
  logf(Traits::kServerConsuming, self->readBufferSize, conn.remoteText, self->listenerText);
  for (;;) {
    ChunkRead r = readChunk(*conn.socket, static_cast<size_t>(self->readBufferSize), conn.origin);
    if (r.err) {
      logf(Traits::kServerReadFailed, conn.remoteText, self->listenerText, r.err);
      break;
    }
    // Refused (dropped) once Close has closed the queue; the next read then fails.
    self->chunks->put(std::move(r.chunk));
  }
  std::unique_lock<std::shared_mutex> guard(self->connectionsLock);
  self->connections.erase(connection.get());
  connection->Close();
}

template <typename Traits>
Error StreamServer<Traits>::Send(const ChunkPtr& chunk) {
  sendToAll(chunk, true);
  return {};
}

template <typename Traits>
std::optional<Error> StreamServer<Traits>::TrySend(const ChunkPtr& chunk) {
  if (!sendToAll(chunk, false)) return std::nullopt;
  return Error{};
}

template <typename Traits>
bool StreamServer<Traits>::sendToAll(const ChunkPtr& chunk, bool wait) {
  // The connections are gathered under the lock and served outside it: a send that waits for
  // room in a stalled peer's queue must not keep Close or a removal from taking the lock, which
  // is what closes that queue and lets the send go on.
  thread_local std::vector<std::shared_ptr<Connection>> targets;
  {
    std::shared_lock<std::shared_mutex> guard(connectionsLock);
    targets.reserve(connections.size());
    for (const auto& entry : connections) targets.push_back(entry.second);
  }
  bool room = wait || std::none_of(targets.begin(), targets.end(),
                                   [](const auto& connection) { return connection->full(); });
  if (room) {
    for (const auto& connection : targets) connection->send(chunk);
  }
  targets.clear();
  return room;
}

template <typename Traits>
void StreamServer<Traits>::closeListener() {
  if (!listenerReleased.exchange(true)) Traits::releaseListener(state);
  listener->Close();
}

template <typename Traits>
void StreamServer<Traits>::Close() {
  logf(Traits::kClosingListener, listenerText);
  closeListener();
  std::unique_lock<std::shared_mutex> guard(connectionsLock);
  for (const auto& entry : connections) {
    logf(Traits::kClosingConnection, entry.second->conn.remoteText, listenerText);
    entry.second->Close();
  }
  connections.clear();
  if (alive) {
    chunks->close();
    alive = false;
  }
}

template <typename Traits>
size_t StreamServer<Traits>::connectionCount() const {
  std::shared_lock<std::shared_mutex> guard(connectionsLock);
  return connections.size();
}

}  // namespace chanweave
