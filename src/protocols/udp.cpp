/*
 * Builds UDP endpoints, each on one bound datagram socket. A receiver binds to host:port and runs
 * a thread that turns each datagram into a chunk tagged with its sender and puts it on the
 * endpoint's queue. A sender binds a local address, resolves every destination first, and writes
 * each chunk to all of them in datagrams of at most kUDPMaxDatagram bytes; a background thread
 * reads and drops whatever arrives at its socket. openBoundUDP chooses the actual bind address for
 * both kinds, and boundAddr reports what was bound.
 */
#include "protocols/udp.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "protocols/reader.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {
namespace {

// Opens a UDP socket bound to addr. The wildcard (also an unspecified address such as 0.0.0.0)
// becomes one dual-stack IPv6 socket; a multicast address binds the wildcard of its family with
// SO_REUSEADDR set first, so several endpoints may share it. Every socket may broadcast.
Result<DescriptorPtr> openBoundUDP(const NetAddr& addr) {
  NetAddr bindAddr = addr;
  // An unspecified address rules out the multicast branch, so dualStack and multicast are never
  // both true.
  bool dualStack = addr.isUnspecified();
  bool multicast = !dualStack && addr.isMulticast();
  sockaddr_storage ss{};
  socklen_t len = addr.sockaddrLen();
  // ss starts as a copy of addr; the branches below replace only the bind address and keep addr's
  // port.
  std::memcpy(&ss, addr.sockaddrPtr(), len);
  if (dualStack) {
    bindAddr = NetAddr::ipv6Any(addr.port());
    len = bindAddr.sockaddrLen();
    std::memcpy(&ss, bindAddr.sockaddrPtr(), len);
  } else if (multicast) {
    if (addr.family() == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      v6->sin6_addr = in6addr_any;
      // The scope id is cleared together with the address, so the wildcard bind keeps no interface
      // scope.
      v6->sin6_scope_id = 0;
    }
  }

  // The socket family follows the chosen bind address, so a dual-stack bind opens an IPv6 socket.
  Result<DescriptorPtr> opened = Descriptor::openSocket(ss.ss_family, SOCK_DGRAM);
  if (!opened) return opened.err;
  DescriptorPtr sock = opened.value;
  if (dualStack) {
    // Failing to accept IPv4 is fatal here, so a dual-stack request never quietly ends up IPv6
    // only.
    if (Error e = sock->setOption(IPPROTO_IPV6, IPV6_V6ONLY, 0)) return e;
  }
  if (Error e = sock->setOption(SOL_SOCKET, SO_BROADCAST, 1)) return e;
  if (multicast) {
    // Set before the bind, so the bind can share the port with other endpoints that also set it.
    if (Error e = sock->setOption(SOL_SOCKET, SO_REUSEADDR, 1)) return e;
  }
  if (Error e = sock->bind(reinterpret_cast<const sockaddr*>(&ss), len)) return e;
  return sock;
}

// The socket's bound address; the socket is closed when it cannot be had.
Result<NetAddr> boundAddr(const DescriptorPtr& sock) {
  Result<NetAddr> local = sock->localNetAddr();
  // Closing the socket here lets callers simply return the error.
  if (!local) sock->Close();
  return local;
}

void receive(DescriptorPtr sock, NetAddr local, ChunkQueuePtr chunks) {
  logf("Consuming UDP data at {}...\n", local);
  // Captures sock and local by reference; both outlive the lambda because readChunks runs inside
  // receive. origin is set only on a successful receive, from the datagram's sender.
  auto receiveOne = [&](uint8_t* data, size_t n, ChunkOrigin& origin) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    IoResult r = sock->recvFrom(data, n, from, fromLen);
    if (!r.err) {
      NetAddr remote = NetAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLen);
      origin = ChunkOriginUDP{local, remote};
    }
    return r;
  };
  // An empty datagram is an empty chunk, not an end.
  ReadEnds ends{Error("cannot allocate a receive buffer"), Error()};
  readChunks(*chunks, kUDPReadBufferSize, ends,
             fmt::format("Unable to read from UDP socket at {}", local), receiveOne);
}

void discard(DescriptorPtr sock, NetAddr local) {
  logf("Discarding UDP data at {}...\n", local);
  std::vector<uint8_t> buffer(kUDPReadBufferSize);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // Returns on the first receive error; the received bytes are never looked at.
    if (sock->recvFrom(buffer.data(), buffer.size(), from, fromLen).err) return;
  }
}

}  // namespace

void protocolUDP::Close() { socket_->Close(); }

// The destructor closes the socket too, whether or not Close ran.
protocolUDP::~protocolUDP() { socket_->Close(); }

Result<std::shared_ptr<ProtocolUDPReceiver>> NewProtocolUDPReceiver(const std::string& host,
                                                                    uint16_t port) {
  Result<NetAddr> addr = resolveAddress(host, port, SOCK_DGRAM);
  if (!addr) {
    logf("Unable to resolve UDP address for {}:{}:  {}", host, port, addr.err);
    return addr.err;
  }
  Result<DescriptorPtr> sock = openBoundUDP(addr.value);
  if (!sock) {
    logf("Unable to listen on UDP address for {}:{}:  {}", host, port, sock.err);
    return sock.err;
  }
  // Set after the bind on purpose: a second receiver on a unicast port must fail its bind.
  if (Error e = sock.value->setOption(SOL_SOCKET, SO_REUSEADDR, 1)) {
    logf("Unable to set SO_REUSEADDR on UDP socket for {}:{}:  {}", host, port, e);
  }
  Result<NetAddr> local = boundAddr(sock.value);
  if (!local) return local.err;

  auto chunks = std::make_shared<ChunkQueue>(kEndpointQueueCapacity);
  std::shared_ptr<ProtocolUDPReceiver> endpoint(
      new ProtocolUDPReceiver(sock.value, local.value, chunks));
  // The endpoint exists before the thread starts; the thread gets its own copies of the socket
  // pointer, local address and queue pointer, not the endpoint.
  spawn([s = sock.value, l = local.value, chunks] { receive(s, l, chunks); });
  return endpoint;
}

Result<std::shared_ptr<ProtocolUDPSender>> NewProtocolUDPSender(
    const std::string& host, uint16_t port,
    const std::vector<ProtocolUDPDestination>& destinations) {
  // Every destination is resolved before any socket opens; the first failure returns its error and
  // nothing is bound.
  std::vector<NetAddr> resolved;
  resolved.reserve(destinations.size());
  for (const ProtocolUDPDestination& d : destinations) {
    Result<NetAddr> addr = resolveAddress(d.Host, d.Port, SOCK_DGRAM);
    if (!addr) {
      logf("Unable to resolve UDP address for {}:{}:  {}", d.Host, d.Port, addr.err);
      return addr.err;
    }
    resolved.push_back(addr.value);
  }
  Result<NetAddr> localAddr = resolveAddress(host, port, SOCK_DGRAM);
  if (!localAddr) {
    logf("Unable to resolve local UDP address for {}:{}:  {}", host, port, localAddr.err);
    return localAddr.err;
  }
  // Unlike in the receiver, failures from here on are returned without being logged here.
  Result<DescriptorPtr> sock = openBoundUDP(localAddr.value);
  if (!sock) return sock.err;
  Result<NetAddr> local = boundAddr(sock.value);
  if (!local) return local.err;

  // A dual-stack socket reaches IPv4 destinations through their IPv4-mapped IPv6 form.
  std::vector<ProtocolUDPSender::Destination> targets;
  targets.reserve(resolved.size());
  for (const NetAddr& addr : resolved) {
    // target starts zeroed and is filled with the resolved address; targetLen is that address's
    // own length.
    ProtocolUDPSender::Destination t{addr, {}, addr.sockaddrLen()};
    std::memcpy(&t.target, addr.sockaddrPtr(), addr.sockaddrLen());
    if (local.value.family() == AF_INET6 && addr.family() == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr.sockaddrPtr());
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = v4->sin_port;
      v6.sin6_addr.s6_addr[10] = 0xff;
      v6.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&v6.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
      // Zeroed first so that no bytes of the IPv4 form remain beyond the sockaddr_in6.
      std::memset(&t.target, 0, sizeof t.target);
      std::memcpy(&t.target, &v6, sizeof v6);
      t.targetLen = sizeof v6;
    }
    targets.push_back(t);
  }

  std::shared_ptr<ProtocolUDPSender> endpoint(
      new ProtocolUDPSender(sock.value, local.value, std::move(targets)));
  // The sender's socket is bound, so datagrams can arrive at it; this thread drains them.
  spawn([s = sock.value, l = local.value] { discard(s, l); });
  return endpoint;
}

Error ProtocolUDPSender::Send(const ChunkPtr& chunk) {
  std::span<const uint8_t> data = chunk->data();
  // Each destination gets the whole chunk, in order, before the next destination starts; a
  // zero-length chunk sends no datagram because the inner loop never runs.
  for (const Destination& d : destinationAddrs_) {
    size_t offset = 0;
    while (offset < data.size()) {
      // Each piece holds at most kUDPMaxDatagram bytes, and offset advances by the count sendTo
      // reports as sent.
      size_t piece = std::min(data.size() - offset, kUDPMaxDatagram);
      IoResult r = socket_->sendTo(data.data() + offset, piece,
                                   reinterpret_cast<const sockaddr*>(&d.target), d.targetLen);
      if (r.err) {
        logf("Unable to send data via UDP to {}:  {}", d.addr, r.err);
        // A failure drops the rest of this chunk for this destination only; the remaining
        // destinations are still tried.
        break;
      }
      offset += r.n;
    }
  }
  // Errors are only logged, so Send always returns an empty Error.
  return {};
}

}  // namespace chanweave
