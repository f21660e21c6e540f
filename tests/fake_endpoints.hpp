// In-memory endpoints for routing and namespace tests: a source the test feeds by hand and a sink
// that records what it is sent, and can hold its Send (a peer that stops reading) or fail it on
// demand; a sink that can also be sent to directly. Every method may be called from any thread;
// mutex_ guards all state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "protocols/common.hpp"

namespace testing_support {

class FakeBase : public chanweave::Protocol {
 public:
  explicit FakeBase(std::string protocol)
      : protocol_(std::move(protocol)),
        chunks_(std::make_shared<chanweave::ChunkQueue>(chanweave::kEndpointQueueCapacity)) {}

  // Protocol
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
    }
    changed_.notify_all();
    if (closeQueueOnClose_) chunks_->close();
  }
  chanweave::ProtocolName GetProtocol() const override { return protocol_; }

  // As if the endpoint had read bytes; blocks while the chunk queue is full.
  bool inject(std::string_view bytes) { return chunks_->put(chanweave::makeChunk(bytes)); }
  const chanweave::ChunkQueuePtr& chunkQueue() const { return chunks_; }
  // A reader still winding down: Close leaves the chunk queue open.
  void keepQueueOpenOnClose() { closeQueueOnClose_ = false; }

  // Sends wait until releaseSends or Close (a peer that stops reading).
  void holdSends() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void releaseSends() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Every Send from now on fails (after being released, when held).
  void failSends() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_ > 0;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  bool waitClosed(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closes_ > 0; });
  }
  // Texts of the chunks delivered so far, in order.
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool waitReceived(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  // Waits until n Sends have begun (delivered, failed or still held).
  bool waitSendsStarted(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sendsStarted_ >= n; });
  }

 protected:
  // A Send on a closed endpoint fails, as a closed socket's would. holdable: held by holdSends.
  chanweave::Error send(const chanweave::ChunkPtr& chunk, bool holdable = true) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sendsStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdable || !held_ || closes_ > 0; });
    if (closes_ > 0) return chanweave::Error("use of closed file descriptor");
    if (failing_) return chanweave::Error("fake send failure");
    auto bytes = chunk->data();
    received_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    changed_.notify_all();
    return {};
  }

 private:
  const std::string protocol_;
  const chanweave::ChunkQueuePtr chunks_;
  std::atomic<bool> closeQueueOnClose_{true};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int closes_ = 0;
  bool held_ = false;
  bool failing_ = false;
  size_t sendsStarted_ = 0;
  std::vector<std::string> received_;
};

// Both a source and a sink (like a TCP client, a serial port or a terminal).
class FakeDuplex : public FakeBase, public chanweave::Source, public chanweave::Sink {
 public:
  explicit FakeDuplex(std::string protocol = "tcp") : FakeBase(std::move(protocol)) {}
  chanweave::ChunkQueuePtr GetChunkSource() override { return chunkQueue(); }
  chanweave::Error Send(const chanweave::ChunkPtr& chunk) override { return send(chunk); }
};

// Only a source (like a UDP receiver).
class FakeSource : public FakeBase, public chanweave::Source {
 public:
  explicit FakeSource(std::string protocol = "udp") : FakeBase(std::move(protocol)) {}
  chanweave::ChunkQueuePtr GetChunkSource() override { return chunkQueue(); }
};

// Only a sink (like a UDP sender).
class FakeSink : public FakeBase, public chanweave::Sink {
 public:
  explicit FakeSink(std::string protocol = "udp") : FakeBase(std::move(protocol)) {}
  chanweave::Error Send(const chanweave::ChunkPtr& chunk) override { return send(chunk); }
};

// A sink that also takes chunks from routing at once (TrySend), like a socket with room in its
// buffer. Chunks whose text is refused make TrySend answer "would wait", so the feeder sends them;
// holdSends holds only the feeder's Sends; failDirect makes TrySend fail.
class FakeDirectSink : public FakeSink {
 public:
  std::optional<chanweave::Error> TrySend(const chanweave::ChunkPtr& chunk) override {
    std::string text(reinterpret_cast<const char*>(chunk->data().data()), chunk->size());
    {
      std::lock_guard<std::mutex> lock(directMutex_);
      if (refused_.count(text) != 0) return std::nullopt;
      if (failDirect_) return chanweave::Error("fake send failure");
      direct_.push_back(text);
    }
    return send(chunk, false);
  }
  void refuseDirect(const std::string& text) {
    std::lock_guard<std::mutex> lock(directMutex_);
    refused_.insert(text);
  }
  void failDirect() {
    std::lock_guard<std::mutex> lock(directMutex_);
    failDirect_ = true;
  }
  // Texts of the chunks TrySend took, in order.
  std::vector<std::string> direct() const {
    std::lock_guard<std::mutex> lock(directMutex_);
    return direct_;
  }

 private:
  mutable std::mutex directMutex_;
  std::set<std::string> refused_;
  bool failDirect_ = false;
  std::vector<std::string> direct_;
};

// Runs body on a thread of its own and reports whether it returned within timeout. A body that
// hangs is left behind (detached): the test fails instead of hanging.
inline bool completesWithin(std::function<void()> body, std::chrono::milliseconds timeout = kWait) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, body = std::move(body)] {
    body();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
    }
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->done.wait_for(lock, timeout, [&] { return state->finished; });
}

// Waits until pred holds; polls, for states that announce themselves by no event.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
