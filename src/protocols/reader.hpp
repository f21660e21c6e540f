// Reading a source's chunks: one read into a fresh buffer that becomes the chunk without a copy,
// and the loop a source's reader thread runs until a read fails.
// Called on the one reading thread; the descriptor and queue it reads into are thread-safe.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "protocols/common.hpp"
#include "support/descriptor.hpp"
#include "support/log.hpp"

namespace chanweave {

// A chunk, or the error that ends the reading.
struct ChunkRead {
  ChunkPtr chunk;
  Error err;
};

// What a read that brings no bytes ends the reading with, beyond the read's own errors.
struct ReadEnds {
  Error noBuffer;  // no buffer could be allocated
  Error atEnd;     // a read of 0 bytes; when empty, such a read is an empty chunk
};

// The ends of a stream or terminal: the system's text for ENOMEM, and "EOF".
inline const ReadEnds& streamReadEnds() {
  // Never destroyed: detached readers may still end while the process exits.
  static const ReadEnds* ends = new ReadEnds{Error::fromErrno(ENOMEM), Error::eof()};
  return *ends;
}

// One read into a fresh buffer of size bytes. read(data, size, origin) reads once and, when it
// succeeds, sets origin to where the bytes came from.
template <typename Read>
ChunkRead readChunk(size_t size, const ReadEnds& ends, Read&& read) {
  ChunkBuffer buffer(size);
  if (!buffer.valid()) return {{}, ends.noBuffer};
  ChunkOrigin origin;
  IoResult r = read(buffer.data(), size, origin);
  if (r.err) return {{}, std::move(r.err)};
  if (r.n == 0 && ends.atEnd) return {{}, ends.atEnd};
  return {buffer.finish(r.n, std::move(origin)), {}};
}

// A reader thread's loop: puts every chunk read on chunks until a read fails, then logs
// "<failureText>: <error>" and closes chunks, so that its consumers see the end.
template <typename Read>
void readChunks(ChunkQueue& chunks, size_t size, const ReadEnds& ends,
                const std::string& failureText, Read&& read) {
  for (;;) {
    ChunkRead r = readChunk(size, ends, read);
    if (r.err) {
      logf("{}: {}\n", failureText, r.err);
      chunks.close();
      return;
    }
    chunks.put(std::move(r.chunk));
  }
}

}  // namespace chanweave
