/*
 * Socket helpers the stream templates share: clearing the receive time limit, a listen backlog
 * read once from the system, a chunk read stamped with the connection's origin, and joined error
 * logging.
 */
#include "protocols/stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

#include "support/log.hpp"

namespace chanweave {

Error clearReadTimeLimit(Descriptor& socket) {
  DescriptorUse use(socket);
  // A socket already closed reports the descriptor's closed error.
  if (!use.ok()) return Descriptor::closedError();
  timeval none{0, 0};
  if (::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
    return Error::fromErrno(errno);
  }
  return {};
}

int maxListenBacklog() {
  // Computed once; an unreadable, unparsable or non-positive value falls back to SOMAXCONN.
  static const int backlog = [] {
    int n = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      if (std::fscanf(f, "%d", &n) != 1) n = 0;
      std::fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
  }();
  return backlog;
}

ChunkRead readChunk(Descriptor& socket, size_t size, const ChunkOrigin& origin) {
  return readChunk(size, streamReadEnds(), [&](uint8_t* data, size_t n, ChunkOrigin& from) {
    from = origin;
    return socket.read(data, n);
  });
}

void logJoined(const std::string& text, const Error& err) { logLine(text + " " + err.message()); }

}  // namespace chanweave
