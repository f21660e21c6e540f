// Helpers of the end-to-end runs (set-up, streams, faults, integrity, soak): configuration
// directories and member entries, peers of every stream kind as the test sees them, bounded
// reads, and what /proc says about the service.
// Used from one test thread at a time, except where a function says otherwise.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "harness.hpp"

namespace fault_support {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::kWait;

// A main file and a namespace directory in a fresh temporary directory.
class Config {
 public:
  void add(const std::string& name, const Json& ns) {
    dir.write("namespaces/" + name + ".json", ns.dump(2));
  }
  std::string mainFile(const Json& extra = Json::object()) {
    ::mkdir(dir.sub("namespaces").c_str(), 0755);
    Json main = extra;
    main["namespacesDir"] = dir.sub("namespaces");
    return dir.write("main.json", main.dump());
  }
  testing_support::TempDir dir;
};

inline Json udpReceiver(uint16_t port, bool useAsSource = true) {
  Json entry = {
      {"protocol", "udp"},
      {"protocolSettings", {{"role", "receiver"}, {"host", "127.0.0.1"}, {"port", port}}}};
  if (useAsSource) entry["useAsSource"] = true;
  return entry;
}

inline Json udpSender(uint16_t destination) {
  return {{"protocol", "udp"},
          {"protocolSettings",
           {{"role", "sender"},
            {"host", "127.0.0.1"},
            {"port", 0},
            {"destinations", Json::array({{{"host", "127.0.0.1"}, {"port", destination}}})}}},
          {"useAsSink", true}};
}

// The four stream kinds, from the service's side.
enum class StreamKind { TcpServer, TcpClient, UnixServer, UnixClient };

inline const char* kindName(StreamKind k) {
  switch (k) {
    case StreamKind::TcpServer:
      return "TcpServer";
    case StreamKind::TcpClient:
      return "TcpClient";
    case StreamKind::UnixServer:
      return "UnixServer";
    default:
      return "UnixClient";
  }
}
inline bool isTcp(StreamKind k) { return k == StreamKind::TcpServer || k == StreamKind::TcpClient; }
inline bool isServer(StreamKind k) {
  return k == StreamKind::TcpServer || k == StreamKind::UnixServer;
}

// The test's side of one stream member: where it listens or connects, and the log line that
// says a new connection is ready for Send.
class StreamPeer {
 public:
  StreamPeer(StreamKind kind, const testing_support::TempDir& dir, const std::string& name,
             int rcvbuf = 0)
      : kind_(kind), rcvbuf_(rcvbuf) {
    path_ = dir.sub(name + ".sock");
    if (kind == StreamKind::TcpServer) port_ = testing_support::freeTcpPort();
    if (kind == StreamKind::TcpClient) {
      listener_ = testing_support::tcpListen("127.0.0.1", port_);
    } else if (kind == StreamKind::UnixClient) {
      listener_ = testing_support::unixListen(path_);
    }
    if (listener_ >= 0 && rcvbuf_ > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
    }
  }
  ~StreamPeer() {
    if (listener_ >= 0) ::close(listener_);
  }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  Json entry(bool sink, bool source, int64_t readBufferSize = 0) const {
    Json settings = {{"role", isServer(kind_) ? "server" : "client"}};
    if (isTcp(kind_)) {
      settings["host"] = "127.0.0.1";
      settings["port"] = port_;
    } else {
      settings["path"] = path_;
    }
    if (readBufferSize > 0) settings["readBufferSize"] = readBufferSize;
    return {{"protocol", isTcp(kind_) ? "tcp" : "unix:stream"},
            {"protocolSettings", settings},
            {"useAsSink", sink},
            {"useAsSource", source}};
  }

  // A text of the log line that follows the registration of a connection with this member (for
  // a TCP server, of the connection whose test side is fd).
  std::string readyLine(int fd = -1) const {
    switch (kind_) {
      case StreamKind::TcpServer:
        return "Delivering chunks to TCP connection on 127.0.0.1:" +
               std::to_string(testing_support::localPort(fd)) +
               " via 127.0.0.1:" + std::to_string(port_) + "...";
      case StreamKind::UnixServer:
        return "Delivering chunks to UNIX stream with @ via " + path_ + "...";
      case StreamKind::TcpClient:
        return " from 127.0.0.1:" + std::to_string(port_) + "...";
      default:
        return " from " + path_ + "...";
    }
  }
  std::string readFailedLine() const {
    return isTcp(kind_) ? "Unable to read from TCP connection with"
                        : "Unable to read from UNIX stream connection with";
  }

  // A new connection with the member, returned once the service is ready to send on it (its
  // ready line has appeared, for all kinds but the TCP server for the connections-th time);
  // -1 on time-out.
  int connect(testing_support::LineLog& log, size_t connections) {
    int fd = -1;
    if (kind_ == StreamKind::TcpServer) {
      fd = connectTcp();
    } else if (kind_ == StreamKind::UnixServer) {
      fd = testing_support::unixConnect(path_);
    } else {
      fd = testing_support::acceptWithin(listener_, kWait);
    }
    if (fd < 0 ||
        !log.waitFor(readyLine(fd), kWait, kind_ == StreamKind::TcpServer ? 1 : connections)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  StreamKind kind() const { return kind_; }
  int listener() const { return listener_; }
  uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }

 private:
  int connectTcp() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (rcvbuf_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
      ::close(fd);
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);  // retrying a refused connect: the listener is not up yet
    }
  }

  StreamKind kind_;
  int rcvbuf_;
  std::string path_;
  uint16_t port_ = 0;
  int listener_ = -1;
};

// Reads from fd into seen until needle appears in it; false on time-out or end of stream.
inline bool readUntil(int fd, std::string& seen, std::string_view needle,
                      std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    // Keep the tail only: the needle may straddle two reads.
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - needle.size());
  }
  return true;
}

// Whether fd reaches the end of its stream (or a reset) within timeout, discarding data.
inline bool readsToEnd(int fd, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

inline int unreadBytes(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// Closes with a reset (TCP) or with unread data (both kinds): the abortive close of a peer.
inline void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// What /proc says about a process.
inline int descriptorCount(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

inline long statusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}
inline long threadCount(pid_t pid) { return statusField(pid, "Threads"); }
inline long rssKb(pid_t pid) { return statusField(pid, "VmRSS"); }

// A sanitizer's report in a log.
inline bool hasSanitizerReport(const std::string& text) {
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("ERROR: LeakSanitizer") != std::string::npos ||
         text.find("WARNING: ThreadSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

}  // namespace fault_support
