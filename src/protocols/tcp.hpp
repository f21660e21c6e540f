// TCP endpoints: the traits that make the stream client and server speak TCP, their public names
// and their constructors. The traits are stateless; their functions may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocols/stream_client.hpp"
#include "protocols/stream_server.hpp"

namespace chanweave {

struct TcpTraits {
  static constexpr ProtocolName kProtocol = kProtocolTCP;

  // Client: the server's address, resolved once at creation (tcpAddr).
  using Address = NetAddr;
  static std::string addressText(const NetAddr& address) { return address.text(); }
  // A connected socket with TCP_NODELAY and keep-alive set.
  static Result<StreamConnectionPtr> dial(const NetAddr& address);

  static constexpr std::string_view kEstablishing = "Establishing TCP connection to {}...\n";
  static constexpr std::string_view kConnectFailed =
      "Unable to establish TCP connection to {}: {}\n";
  static constexpr std::string_view kClientReadLimitFailed =
      "Unable to set blocking reads on TCP connection with {}: {}\n";
  static constexpr std::string_view kClientConsuming =
      "Consuming TCP data with buffer-size={} from {}...\n";
  static constexpr std::string_view kClientReadFailed =
      "Unable to read from TCP connection with {}: {}\n";
  static constexpr std::string_view kClientWriteFailed =
      "Unable to write to TCP connection with {}: {}\n";
  static constexpr std::string_view kClientClosing = "Closing TCP connection to {}...\n";

  // Server: closing the listener involves nothing beyond the socket.
  struct ListenerState {};
  static StreamConnection describeAccepted(DescriptorPtr socket, const sockaddr_storage& peer,
                                           socklen_t peerLen, const ListenerState& state);
  // TCP_NODELAY (its failure logged, the connection served all the same) and keep-alive.
  static void tuneAccepted(const StreamConnection& conn, const std::string& listenerText);
  static void releaseListener(const ListenerState&) {}

  static constexpr std::string_view kAwaiting = "Awaiting TCP connections on {}...\n";
  static constexpr std::string_view kAcceptFailed = "Unable to accept TCP connection on {}: {}\n";
  static constexpr std::string_view kServerReadLimitFailed =
      "Unable to set blocking reads on TCP connection from {} via {}: {}\n";
  static constexpr std::string_view kAccepted = "Accepted TCP connection from {} via {}";
  static constexpr std::string_view kDelivering =
      "Delivering chunks to TCP connection on {} via {}...\n";
  static constexpr std::string_view kServerWriteFailed =
      "Unable to write to TCP connection with {} via {}: {}\n";
  static constexpr std::string_view kServerConsuming =
      "Consuming TCP data with buffer-size={} from {} via {}...\n";
  static constexpr std::string_view kServerReadFailed =
      "Unable to read from TCP connection with {} via {}: {}\n";
  static constexpr std::string_view kClosingListener = "Closing TCP listener at {}...\n";
  static constexpr std::string_view kClosingConnection =
      "Closing TCP connection from {} via {}...\n";
};

extern template class StreamClient<TcpTraits>;
extern template class StreamServer<TcpTraits>;
extern template class StreamServerConnection<TcpTraits>;

using ProtocolTCPClient = StreamClient<TcpTraits>;
using ProtocolTCPServer = StreamServer<TcpTraits>;
using tcpServerConnection = StreamServerConnection<TcpTraits>;

// Resolves "host:port" once and starts connecting; fails (logged) when resolution fails.
Result<std::shared_ptr<ProtocolTCPClient>> NewProtocolTCPClient(const std::string& host,
                                                                uint16_t port,
                                                                int64_t readBufferSize);
// Listens on host:port (every local address, dual-stack, when host is empty) and starts
// accepting; fails (logged) when the address cannot be resolved or listened on.
Result<std::shared_ptr<ProtocolTCPServer>> NewProtocolTCPServer(const std::string& host,
                                                                uint16_t port,
                                                                int64_t readBufferSize);

}  // namespace chanweave
