/*
 * NetAddr holds an IPv4 or IPv6 socket address in one storage with its length, and defaults to an
 * all-zero IPv6 address. Alongside it are host:port formatting, UNIX socket addresses where a
 * leading '@' stands for the abstract namespace, and resolution of a host and port to one address,
 * preferring IPv4.
 */
#include "support/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>
#include <memory>

namespace chanweave {

// A default NetAddr is the IPv6 unspecified address with port 0.
NetAddr::NetAddr() : len_(sizeof(sockaddr_in6)) {
  std::memset(&storage_, 0, sizeof storage_);
  storage_.v6.sin6_family = AF_INET6;
}

NetAddr NetAddr::fromSockaddr(const sockaddr* sa, socklen_t len) {
  NetAddr a;
  std::memset(&a.storage_, 0, sizeof a.storage_);
  if (sa->sa_family == AF_INET) {
    std::memcpy(&a.storage_.v4, sa, sizeof(sockaddr_in));
    a.len_ = sizeof(sockaddr_in);
  } else {
    std::memcpy(&a.storage_.v6, sa, std::min<size_t>(len, sizeof(sockaddr_in6)));
    a.len_ = sizeof(sockaddr_in6);
  }
  return a;
}

NetAddr NetAddr::ipv6Any(uint16_t port) {
  NetAddr a;
  a.storage_.v6.sin6_addr = in6addr_any;
  a.storage_.v6.sin6_port = htons(port);
  return a;
}

uint16_t NetAddr::port() const {
  return ntohs(family() == AF_INET ? storage_.v4.sin_port : storage_.v6.sin6_port);
}

bool NetAddr::isUnspecified() const {
  if (family() == AF_INET) return storage_.v4.sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&storage_.v6.sin6_addr);
}

bool NetAddr::isMulticast() const {
  if (family() == AF_INET) return IN_MULTICAST(ntohl(storage_.v4.sin_addr.s_addr));
  return IN6_IS_ADDR_MULTICAST(&storage_.v6.sin6_addr);
}

std::string NetAddr::text() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &storage_.v4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  const in6_addr& a6 = storage_.v6.sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  std::string host(buf);
  // A nonzero scope is appended as %name when the interface exists, else as %index, as in
  // [fe80::1%3]:80.
  if (storage_.v6.sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE];
    if (if_indextoname(storage_.v6.sin6_scope_id, ifname) != nullptr) {
      host += "%" + std::string(ifname);
    } else {
      host += "%" + std::to_string(storage_.v6.sin6_scope_id);
    }
  }
  return fmt::format("[{}]:{}", host, port());
}

std::string unixAddrText(const sockaddr_un& sa, socklen_t len) {
  // The path length is whatever follows sun_family within len. An unnamed socket, with no path
  // bytes, prints as "@".
  size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (pathLen == 0) return "@";
  // An abstract address starts with a NUL byte. The remaining bytes up to len are shown after '@',
  // with any embedded NULs kept.
  if (sa.sun_path[0] == '\0') return "@" + std::string(sa.sun_path + 1, pathLen - 1);
  return std::string(sa.sun_path, strnlen(sa.sun_path, pathLen));
}

Error unixSockaddr(std::string_view path, sockaddr_un& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL, so a path of exactly sizeof(sun_path) bytes is
  // refused.
  if (path.size() >= sizeof sa.sun_path) return Error("invalid argument: socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  // A leading '@' is stored as the NUL that marks an abstract address, and its length has no
  // terminator. A filesystem path counts its NUL. For example, "@x" gives offset+2 and "/tmp/s"
  // gives offset+7.
  if (!path.empty() && path[0] == '@') {
    sa.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  return {};
}

Result<NetAddr> resolveAddress(std::string_view hostIn, int port, int socketType) {
  // Same text as the configuration would give: host, colon, port; then split it again so that
  // an unbracketed IPv6 literal is refused just as it would be when written by hand.
  std::string address = fmt::format("{}:{}", hostIn, port);
  std::string host;
  std::string service;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return Error(fmt::format("address {}: missing ']' in address", address));
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return Error(fmt::format("address {}: missing port in address", address));
    }
    host = address.substr(1, end - 1);
    service = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    service = address.substr(colon + 1);
    // For example, host "::1" makes "::1:80", whose host part "::1" still has colons and is
    // refused. "[::1]" takes the bracketed branch instead.
    if (host.find(':') != std::string::npos) {
      return Error(fmt::format("address {}: too many colons in address", address));
    }
    if (host.find_first_of("[]") != std::string::npos) {
      return Error(fmt::format("address {}: unexpected bracket in address", address));
    }
  }
  // An empty host, as in ":80" or "[]:80", yields the IPv6 any address without a lookup.
  if (host.empty()) return NetAddr::ipv6Any(static_cast<uint16_t>(port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? Error::fromErrno(errno).message() : gai_strerror(rc);
    return Error(fmt::format("lookup {}: {}", host, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  const addrinfo* chosen = nullptr;
  // The first IPv4 address wins also for a bracketed name; a bracketed IPv6 literal only ever
  // yields its own IPv6 address.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  // With no IPv4 result, the first result of any family is used.
  if (chosen == nullptr) chosen = found;
  if (chosen == nullptr) return Error(fmt::format("lookup {}: no such host", host));
  return NetAddr::fromSockaddr(chosen->ai_addr, chosen->ai_addrlen);
}

}  // namespace chanweave
