#include "protocols/common.hpp"

#include <malloc.h>

#include <cstring>
#include <new>

namespace chanweave {
namespace {

// Chunk buffers are large, short-lived and mostly freed by another thread than the one that
// made them. By default glibc hands the freed top of an arena back to the system at once, so the
// next buffer faults fresh zeroed pages in, which costs more than moving the bytes; keep that
// memory instead. A fixed trim threshold also freezes the mmap threshold, so buffers of any
// configured size are kept in the arenas explicitly.
const bool allocatorTuned = [] {
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  return true;
}();

}  // namespace

void ChunkPtr::reset() {
  if (p_ != nullptr && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p_->~Chunk();
    ::operator delete(p_, std::align_val_t(alignof(std::max_align_t)));
  }
  p_ = nullptr;
}

ChunkBuffer::ChunkBuffer(size_t capacity) : chunk_(nullptr) {
  if (capacity > SIZE_MAX - Chunk::headerSize()) return;
  void* memory = ::operator new(Chunk::headerSize() + capacity,
                                std::align_val_t(alignof(std::max_align_t)), std::nothrow);
  if (memory != nullptr) chunk_ = new (memory) Chunk(capacity);
}

ChunkBuffer::~ChunkBuffer() {
  if (chunk_ != nullptr) ChunkPtr{chunk_}.reset();
}

ChunkPtr ChunkBuffer::finish(size_t n, ChunkOrigin origin) {
  chunk_->size_ = n;
  chunk_->origin_ = std::move(origin);
  Chunk* published = chunk_;
  chunk_ = nullptr;
  return ChunkPtr(published);
}

ChunkPtr makeChunk(std::string_view bytes, ChunkOrigin origin) {
  ChunkBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer.finish(bytes.size(), std::move(origin));
}

}  // namespace chanweave
