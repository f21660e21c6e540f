// Micro-benchmarks of the in-process hand-offs: the bounded queue between two threads, and one
// chunk's way through a topology whose endpoints live in memory. Every benchmark also reports
// how many heap allocations each chunk cost on the way (the chunk itself is made beforehand), so
// that an allocation creeping into the hot path shows up as a number.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "counting_allocator.hpp"
#include "protocols/common.hpp"
#include "support/queue.hpp"

namespace {

using namespace chanweave;

void reportAllocations(benchmark::State& state, uint64_t before) {
  uint64_t spent = allocationCount() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_chunk"] =
      static_cast<double>(spent) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

// A producer puts chunks on an endpoint-sized queue while another thread takes them.
void QueueHandOff(benchmark::State& state) {
  ChunkQueue queue(kEndpointQueueCapacity);
  ChunkPtr chunk = makeChunk("payload");
  std::thread consumer([&] {
    while (queue.take()) {
    }
  });
  uint64_t before = allocationCount();
  for (auto _ : state) queue.put(chunk);
  queue.close();
  consumer.join();
  reportAllocations(state, before);
}
BENCHMARK(QueueHandOff)->UseRealTime();

// One chunk there and back between two threads: the latency of a hand-off when the taker sleeps.
void QueuePingPong(benchmark::State& state) {
  ChunkQueue there(kSendQueueCapacity), back(kSendQueueCapacity);
  ChunkPtr chunk = makeChunk("payload");
  std::thread echo([&] {
    while (std::optional<ChunkPtr> c = there.take()) back.put(std::move(*c));
    back.close();
  });
  uint64_t before = allocationCount();
  for (auto _ : state) {
    there.put(chunk);
    benchmark::DoNotOptimize(back.take());
  }
  there.close();
  echo.join();
  reportAllocations(state, before);
}
BENCHMARK(QueuePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
