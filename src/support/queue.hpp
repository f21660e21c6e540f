// The one bounded blocking queue of the system (chunk queues, send queues, route queues).
// Any thread may put, take or close. mutex_ guards slots_' contents, head_, count_, closed_ and
// the waiter counts. The slots are allocated once, so putting and taking never allocate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace chanweave {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(capacity_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full. Returns false, dropping the item, when the queue is closed
  // before or while waiting: nothing is ever queued after close.
  bool put(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_ && count_ >= capacity_) {
      ++waitingPutters_;
      notFull_.wait(lock);
      --waitingPutters_;
    }
    if (closed_) return false;
    slots_[(head_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
    bool wake = waitingTakers_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty and open. Returns nothing once closed and drained.
  std::optional<T> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (count_ == 0 && !closed_) {
      ++waitingTakers_;
      notEmpty_.wait(lock);
      --waitingTakers_;
    }
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(std::move(slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    bool wake = waitingPutters_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return item;
  }

  // Wakes every waiter; takers drain what remains, putters give up. A second close does nothing.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<std::optional<T>> slots_;  // a ring of capacity_ slots; count_ of them from head_
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waitingPutters_ = 0;
  size_t waitingTakers_ = 0;
  bool closed_ = false;
};

}  // namespace chanweave
