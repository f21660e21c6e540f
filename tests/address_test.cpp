/*
 * Checks the text forms of addresses: IPv4, bracketed IPv6, IPv4-mapped IPv6 printed as IPv4, the
 * fmt formatter, Unix-domain paths, abstract names, the unbound peer and the length limit.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "support/address.hpp"

using namespace chanweave;

namespace {

NetAddr v4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

NetAddr v6(const char* ip, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sa.sin6_addr);
  return NetAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace

TEST(AddressText, NetworkAddresses) {
  EXPECT_EQ(v4("127.0.0.1", 5000).text(), "127.0.0.1:5000");
  EXPECT_EQ(v6("::1", 5000).text(), "[::1]:5000");
  EXPECT_EQ(v6("::", 80).text(), "[::]:80");
  EXPECT_EQ(v6("::ffff:10.1.2.3", 9).text(), "10.1.2.3:9") << "a mapped IPv4 peer prints as IPv4";
  EXPECT_EQ(v6("fe80::1", 1).text(), "[fe80::1]:1");
  EXPECT_EQ(fmt::format("{}", v4("10.0.0.1", 1)), "10.0.0.1:1");
}

TEST(AddressText, UnixAddresses) {
  sockaddr_un sa{};
  socklen_t len = 0;
  ASSERT_FALSE(unixSockaddr("/tmp/x.sock", sa, len));
  EXPECT_EQ(unixAddrText(sa, len), "/tmp/x.sock");
  ASSERT_FALSE(unixSockaddr("@abstract", sa, len));
  // An abstract name is stored with a NUL byte in place of the leading '@'.
  EXPECT_EQ(sa.sun_path[0], '\0');
  EXPECT_EQ(unixAddrText(sa, len), "@abstract");
  EXPECT_EQ(unixAddrText(sa, offsetof(sockaddr_un, sun_path)), "@") << "an unbound peer";
  // An Error converts to true when set. 200 bytes exceed the 108-byte sun_path on Linux.
  EXPECT_TRUE(unixSockaddr(std::string(200, 'x'), sa, len)) << "too long a path is an error";
}
