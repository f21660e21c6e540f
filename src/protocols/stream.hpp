// What the stream client and server templates share: a connected socket with the names it is
// known by, and the socket calls every connection or listener needs.
// A StreamConnection is immutable after creation and may be read from any thread; its socket is a
// Descriptor, whose Close from any thread wakes a read or write blocked on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocols/common.hpp"
#include "protocols/reader.hpp"
#include "support/descriptor.hpp"

namespace chanweave {

// One connected stream socket.
struct StreamConnection {
  DescriptorPtr socket;
  std::string remoteText;  // the peer, as log lines print it
  std::string localText;   // this side, as log lines print it
  ChunkOrigin origin;      // stamped on every chunk read from this connection
};
using StreamConnectionPtr = std::shared_ptr<const StreamConnection>;

inline constexpr int64_t kDefaultReadBufferSize = 65536;
// The configured size if positive, else the default.
inline int64_t effectiveReadBufferSize(int64_t configured) {
  return configured > 0 ? configured : kDefaultReadBufferSize;
}

// Clears SO_RCVTIMEO so that reads wait without limit.
Error clearReadTimeLimit(Descriptor& socket);

// The backlog listeners get: the system's maximum (net.core.somaxconn), read once.
int maxListenBacklog();

// One read into a fresh buffer of size bytes that becomes the chunk without a copy. The end of the
// stream is the error "EOF"; a buffer that cannot be allocated is a read failure too.
ChunkRead readChunk(Descriptor& socket, size_t size, const ChunkOrigin& origin);

// Logs text and the error's message joined by one blank (text usually ends in ": ").
void logJoined(const std::string& text, const Error& err);

}  // namespace chanweave
