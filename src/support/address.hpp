// Addresses and their text forms, and name resolution shared by every socket endpoint.
// Plain values; any thread may use them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace chanweave {

// An IP address (IPv4, or IPv6 with its zone) and a port.
class NetAddr {
 public:
  NetAddr();
  static NetAddr fromSockaddr(const sockaddr* sa, socklen_t len);
  static NetAddr ipv6Any(uint16_t port);

  // "a.b.c.d:port", "[addr%zone]:port"; an IPv4-mapped IPv6 address prints as plain IPv4.
  std::string text() const;
  int family() const { return storage_.sa.sa_family; }
  uint16_t port() const;
  bool isUnspecified() const;
  bool isMulticast() const;
  const sockaddr* sockaddrPtr() const { return &storage_.sa; }
  socklen_t sockaddrLen() const { return len_; }

 private:
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } storage_;
  socklen_t len_;
};

// The text of a Unix-domain socket address: its path, "@name" for an abstract socket, "@" for an
// unbound peer.
std::string unixAddrText(const sockaddr_un& sa, socklen_t len);

// Fills sa for a Unix-domain path; a leading "@" names an abstract socket.
Error unixSockaddr(std::string_view path, sockaddr_un& sa, socklen_t& len);

// Resolves host and port as the text "%s:%d" (an IPv6 literal host goes in brackets). An empty
// host gives the IPv6 wildcard. Of several addresses the first IPv4 one is taken, or the first of
// any family when there is none.
Result<NetAddr> resolveAddress(std::string_view host, int port, int socketType);

}  // namespace chanweave

template <>
struct fmt::formatter<chanweave::NetAddr> : fmt::formatter<std::string_view> {
  auto format(const chanweave::NetAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text(), ctx);
  }
};
