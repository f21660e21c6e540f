// Lets the thread that would hand an item to a worker thread through a queue do the worker's job
// itself while the worker has nothing queued and nothing under way. That saves waking the worker
// (a cross-CPU wake-up per item is most of a small message's latency), and an item handed on
// this way never overtakes one already queued, nor runs alongside another item's work.
//
// Producer:  if (gate.tryDirect()) { work(item); gate.finishDirect(); }
//            else if (!queue.put(item)) gate.dropped();
// Worker:    while (auto item = queue.take()) {
//              gate.beginQueued(); work(*item); gate.finishQueued();
//            }
//
// Threads: any thread may produce; one worker per gate. lock_ guards queued_, running_ and
// waiting_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace chanweave {

class WorkGate {
 public:
  // True: nothing is queued or under way, and the caller now does the work itself, then calls
  // finishDirect (or finishDirectQueued). False: the item is counted as queued and the caller must
  // put it on the worker's queue, or call dropped when the queue refuses it.
  bool tryDirect() {
    std::lock_guard<std::mutex> guard(lock_);
    if (queued_ == 0 && !running_) {
      running_ = true;
      return true;
    }
    ++queued_;
    return false;
  }

  void finishDirect() { release(false); }

  // The direct attempt found that the item needs the worker after all: it is counted as queued,
  // and the caller puts it on the queue (or calls dropped).
  void finishDirectQueued() { release(true); }

  // A counted item never reached the queue.
  void dropped() {
    std::lock_guard<std::mutex> guard(lock_);
    --queued_;
  }

  // Worker, after taking an item: waits for a direct run still under way to end.
  void beginQueued() {
    std::unique_lock<std::mutex> guard(lock_);
    while (running_) {
      waiting_ = true;
      idle_.wait(guard);
    }
    running_ = true;
  }

  void finishQueued() {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    --queued_;
  }

 private:
  void release(bool queueing) {
    bool wake;
    {
      std::lock_guard<std::mutex> guard(lock_);
      running_ = false;
      if (queueing) ++queued_;
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) idle_.notify_one();
  }

  std::mutex lock_;
  std::condition_variable idle_;
  size_t queued_ = 0;
  bool running_ = false;
  bool waiting_ = false;
};

}  // namespace chanweave
