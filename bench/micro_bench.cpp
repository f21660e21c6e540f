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
#include "route/route.hpp"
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

// Endpoints that live in memory: the source's chunks are put by the benchmark, the sink counts
// what it is sent. Any thread may call any method.
class MemorySource : public Protocol, public Source {
 public:
  void Close() override { chunks->close(); }
  ProtocolName GetProtocol() const override { return "memory"; }
  ChunkQueuePtr GetChunkSource() override { return chunks; }
  const ChunkQueuePtr chunks = std::make_shared<ChunkQueue>(kEndpointQueueCapacity);
};

class MemorySink : public Protocol, public Sink {
 public:
  void Close() override {}
  ProtocolName GetProtocol() const override { return "memory"; }
  Error Send(const ChunkPtr&) override {
    delivered.fetch_add(1, std::memory_order_release);
    delivered.notify_one();
    return {};
  }
  // Waits until n chunks in all have been sent here.
  void awaitDelivered(uint64_t n) {
    for (uint64_t seen = delivered.load(std::memory_order_acquire); seen < n;
         seen = delivered.load(std::memory_order_acquire)) {
      delivered.wait(seen, std::memory_order_acquire);
    }
  }
  std::atomic<uint64_t> delivered{0};
};

// A tree whose root is a memory source and whose one leaf is a memory sink, with its processing
// thread running until the end of the benchmark.
struct MemoryTree {
  MemoryTree() {
    tree = newRouteTree(newRoutableProtocol(source, false, true).value, "bench");
    processing = std::thread([t = tree] { t->process(); });
    tree->addLeaf(newRoutableProtocol(sink, true, false).value, "sink");
    // One chunk through first, so that the threads have started (and made their own allocations)
    // before anything is counted.
    source->chunks->put(makeChunk("warm-up"));
    sink->awaitDelivered(1);
  }
  ~MemoryTree() {
    tree->stop();
    processing.join();
  }
  std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<routeTree> tree;
  std::thread processing;
};

// Chunks streamed into the root: reader queue, consumer, route queue, processing thread, the
// leaf's send queue, its feeder and Send, with every queue allowed to fill.
void TreeChunkPath(benchmark::State& state) {
  MemoryTree t;
  ChunkPtr chunk = makeChunk("payload");
  uint64_t before = allocationCount();
  for (auto _ : state) t.source->chunks->put(chunk);
  t.sink->awaitDelivered(1 + static_cast<uint64_t>(state.iterations()));
  reportAllocations(state, before);
}
BENCHMARK(TreeChunkPath)->UseRealTime();

// One chunk at a time through the same path, waiting for its delivery: the latency of the three
// hand-offs when every thread on the way is asleep.
void TreeChunkLatency(benchmark::State& state) {
  MemoryTree t;
  ChunkPtr chunk = makeChunk("payload");
  uint64_t sent = 1;
  uint64_t before = allocationCount();
  for (auto _ : state) {
    t.source->chunks->put(chunk);
    t.sink->awaitDelivered(++sent);
  }
  reportAllocations(state, before);
}
BENCHMARK(TreeChunkLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
