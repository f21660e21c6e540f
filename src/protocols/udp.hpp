// UDP endpoints: a receiver that turns every datagram into a chunk, and a sender that writes
// chunks as datagrams to a fixed list of destinations.
//
// Threads: Close and GetProtocol from any thread; GetChunkSource from the one consumer; Send from
// the topology, concurrently with Close and with the endpoint's own reader/discard thread. No
// locks: the socket is a Descriptor (safe to close under a blocked receive) and
// destinationAddrs_ is fixed at creation.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/common.hpp"
#include "support/descriptor.hpp"

namespace chanweave {

// Bytes of one receive buffer, and the largest datagram Send writes.
inline constexpr size_t kUDPReadBufferSize = 65536;
inline constexpr size_t kUDPMaxDatagram = 65467;

// The part both UDP kinds share: the bound socket they own.
class protocolUDP {
 public:
  // Closes the socket; closing again has no effect.
  void Close();

 protected:
  explicit protocolUDP(DescriptorPtr socket) : socket_(std::move(socket)) {}
  ~protocolUDP();

  const DescriptorPtr socket_;
};

// One configured destination of a sender, between the settings reader and the constructor.
struct ProtocolUDPDestination {
  std::string Host;
  uint16_t Port = 0;
};

class ProtocolUDPReceiver : public Protocol, public Source, public protocolUDP {
 public:
  void Close() override { protocolUDP::Close(); }
  ProtocolName GetProtocol() const override { return kProtocolUDP; }
  ChunkQueuePtr GetChunkSource() override { return chunks_; }

  // The socket's bound local address (the wildcard as [::]).
  const NetAddr& localAddr() const { return localAddr_; }

 private:
  friend Result<std::shared_ptr<ProtocolUDPReceiver>> NewProtocolUDPReceiver(const std::string&,
                                                                             uint16_t);
  ProtocolUDPReceiver(DescriptorPtr socket, NetAddr local, ChunkQueuePtr chunks)
      : protocolUDP(std::move(socket)), localAddr_(local), chunks_(std::move(chunks)) {}

  const NetAddr localAddr_;
  const ChunkQueuePtr chunks_;
};

class ProtocolUDPSender : public Protocol, public Sink, public protocolUDP {
 public:
  void Close() override { protocolUDP::Close(); }
  ProtocolName GetProtocol() const override { return kProtocolUDP; }
  // Writes the chunk to every destination in order, split into datagrams of at most 65467
  // bytes. A failed write is logged and skips the rest of the chunk for that destination only;
  // the result is always success.
  Error Send(const ChunkPtr& chunk) override;
  // Datagrams never wait for a peer.
  std::optional<Error> TrySend(const ChunkPtr& chunk) override { return Send(chunk); }

  const NetAddr& localAddr() const { return localAddr_; }

 private:
  // A destination as resolved (for the log) and in the socket's own family (for sendto).
  struct Destination {
    NetAddr addr;
    sockaddr_storage target;
    socklen_t targetLen;
  };
  friend Result<std::shared_ptr<ProtocolUDPSender>> NewProtocolUDPSender(
      const std::string&, uint16_t, const std::vector<ProtocolUDPDestination>&);
  ProtocolUDPSender(DescriptorPtr socket, NetAddr local, std::vector<Destination> destinations)
      : protocolUDP(std::move(socket)),
        localAddr_(local),
        destinationAddrs_(std::move(destinations)) {}

  const NetAddr localAddr_;
  const std::vector<Destination> destinationAddrs_;
};

// Binds host:port and starts the reader thread. Failures are logged and returned; no socket
// stays open.
Result<std::shared_ptr<ProtocolUDPReceiver>> NewProtocolUDPReceiver(const std::string& host,
                                                                    uint16_t port);

// Resolves every destination, binds host:port and starts the discard thread. Failures are
// logged (except the bind's) and returned; no socket stays open.
Result<std::shared_ptr<ProtocolUDPSender>> NewProtocolUDPSender(
    const std::string& host, uint16_t port,
    const std::vector<ProtocolUDPDestination>& destinations);

}  // namespace chanweave
