/*
 * Builds TCP endpoints: it resolves host and port, dials or opens a listening socket, tunes each
 * connected socket with TCP_NODELAY and keep-alive, and hands the result to the shared stream
 * client and server templates through TcpTraits. NewProtocolTCPServer picks the bind address,
 * listens through listenOn and starts the server with the listener's own address as its log text.
 * NewProtocolTCPClient only resolves the address and starts the client. The templates call the
 * traits functions: the client calls dial, and the server's accept thread calls describeAccepted
 * and tuneAccepted for each accepted socket.
 */
#include "protocols/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace chanweave {

// Explicit instantiations that match the extern template declarations in tcp.hpp, so the TcpTraits
// code of the stream templates is compiled here once.
template class StreamClient<TcpTraits>;
template class StreamServer<TcpTraits>;
template class StreamServerConnection<TcpTraits>;

namespace {

// The same number of seconds serves as both the keep-alive idle time and the probe interval.
constexpr int kKeepAliveSeconds = 15;

// Keep-alive with a 15-second idle time and probe interval (the probe count is the system's).
// A failure leaves the system's defaults; the connection works without it.
void enableKeepAlive(Descriptor& socket) {
  // setOption returns a non-empty Error on failure; when keep-alive itself cannot be turned on,
  // the idle and interval settings are skipped.
  if (socket.setOption(SOL_SOCKET, SO_KEEPALIVE, 1)) return;
  socket.setOption(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  socket.setOption(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

Error disableNagle(Descriptor& socket) { return socket.setOption(IPPROTO_TCP, TCP_NODELAY, 1); }

NetAddr localAddressOf(Descriptor& socket) {
  // A failure gives a default NetAddr instead of an error, so dialing and accepting still succeed
  // and use that address's text in logs and chunk origins.
  Result<NetAddr> local = socket.localNetAddr();
  return local ? local.value : NetAddr();
}

// A listening socket on address with SO_REUSEADDR set before the bind; the IPv6 wildcard also
// takes IPv4 connections.
Result<DescriptorPtr> listenOn(const NetAddr& address) {
  Result<DescriptorPtr> opened = Descriptor::openSocket(address.family(), SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return opened.err;
  Descriptor& socket = *opened.value;
  if (Error err = socket.setOption(SOL_SOCKET, SO_REUSEADDR, 1)) return err;
  if (address.family() == AF_INET6 && address.isUnspecified()) {
    socket.setOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);  // where the system refuses, IPv6 only
  }
  if (Error err = socket.bind(address.sockaddrPtr(), address.sockaddrLen())) return err;
  if (Error err = socket.listen(maxListenBacklog())) return err;
  return opened.value;
}

NetAddr ipv4Any(uint16_t port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port and address are stored in network byte order, as sockaddr_in requires.
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  return NetAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

bool ipv6Available() {
  // A probe socket, closed at once, decides this once per process; C++ runs the initialization of
  // this static a single time even with concurrent callers.
  static const bool available = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

// The address of host and port; a failure is logged.
Result<NetAddr> resolveTCPAddress(const std::string& host, uint16_t port) {
  Result<NetAddr> address = resolveAddress(host, port, SOCK_STREAM);
  if (!address) {
    logJoined(fmt::format("Unable to resolve TCP address for {}:{}: ", host, port), address.err);
  }
  return address;
}

}  // namespace

Result<StreamConnectionPtr> TcpTraits::dial(const NetAddr& address) {
  Result<DescriptorPtr> opened = Descriptor::openSocket(address.family(), SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return opened.err;
  DescriptorPtr socket = opened.value;
  // The connect blocks; on failure its error is returned before any tuning is done.
  if (Error err = socket->connect(address.sockaddrPtr(), address.sockaddrLen())) return err;
  // Unlike tuneAccepted, a TCP_NODELAY failure here is neither logged nor fatal.
  disableNagle(*socket);
  enableKeepAlive(*socket);
  NetAddr local = localAddressOf(*socket);
  // The remote text comes from the dialed address and the local text from localNetAddr; the same
  // pair forms the chunk origin.
  return std::make_shared<const StreamConnection>(
      StreamConnection{socket, address.text(), local.text(), ChunkOriginTCP{local, address}});
}

StreamConnection TcpTraits::describeAccepted(DescriptorPtr socket, const sockaddr_storage& peer,
                                             socklen_t peerLen, const ListenerState&) {
  // peerLen, as accept filled it, tells fromSockaddr how much of peer is valid.
  NetAddr remote = NetAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen);
  NetAddr local = localAddressOf(*socket);
  return StreamConnection{std::move(socket), remote.text(), local.text(),
                          ChunkOriginTCP{local, remote}};
}

void TcpTraits::tuneAccepted(const StreamConnection& conn, const std::string& listenerText) {
  if (Error err = disableNagle(*conn.socket)) {
    logf("Unable to disable Nagle's algorithm on TCP connection from {} via {}: {}\n",
         conn.remoteText, listenerText, err);
  }
  enableKeepAlive(*conn.socket);
}

Result<std::shared_ptr<ProtocolTCPClient>> NewProtocolTCPClient(const std::string& host,
                                                                uint16_t port,
                                                                int64_t readBufferSize) {
  Result<NetAddr> address = resolveTCPAddress(host, port);
  if (!address) return address.err;
  return ProtocolTCPClient::start(address.value, readBufferSize);
}

Result<std::shared_ptr<ProtocolTCPServer>> NewProtocolTCPServer(const std::string& host,
                                                                uint16_t port,
                                                                int64_t readBufferSize) {
  Result<NetAddr> address = resolveTCPAddress(host, port);
  if (!address) return address.err;
  // Every local address is one dual-stack IPv6 socket, or IPv4 only where there is no IPv6.
  NetAddr bindAddress = host.empty() && !ipv6Available() ? ipv4Any(port) : address.value;
  Result<DescriptorPtr> listening = listenOn(bindAddress);
  if (!listening) {
    logJoined(fmt::format("Unable to listen on TCP address for {}:{}: ", host, port),
              listening.err);
    return listening.err;
  }
  DescriptorPtr listener = listening.value;
  if (Error err = listener->setOption(SOL_SOCKET, SO_REUSEADDR, 1)) {
    logJoined(fmt::format("Unable to set SO_REUSEADDR on TCP socket for {}:{}: ", host, port), err);
  }
  Result<NetAddr> local = listener->localNetAddr();
  // Asking the socket yields the port the system chose when port is 0; when that lookup fails, the
  // resolved address is printed instead.
  std::string listenerText = local ? local.value.text() : address.value.text();
  // TcpTraits::ListenerState is empty, so {} is the whole state.
  return ProtocolTCPServer::start(listener, std::move(listenerText), {}, readBufferSize);
}

}  // namespace chanweave
