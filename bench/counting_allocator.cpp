// Replacements of the global allocation functions that count every allocation; kept in a
// translation unit of their own so that no caller inlines them.
#include "counting_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Shared tally behind allocationCount. Relaxed increments are enough because callers only compare
// two readings and need no ordering against other memory.
std::atomic<uint64_t> allocations{0};

}  // namespace

uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

// Counting replacements of the global allocation functions; every other form forwards here.
void* operator new(std::size_t size) {
  // Counted before malloc, so a request that ends in bad_alloc still adds one.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // operator new must return a distinct non-null pointer even for zero bytes, while malloc(0) may
  // return null, so a zero-byte request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(align);
  // aligned_alloc needs a size that is a multiple of the alignment, so size is rounded up. For
  // example, 100 bytes at alignment 64 gives (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
// The array forms forward to the scalar ones, so each array allocation is counted once, not twice.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Every form above ends in malloc or aligned_alloc, so free releases any of them. The sized,
// aligned and nothrow variants ignore their extra argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

