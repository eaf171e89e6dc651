// A pool of worker threads that works through jobs handed over in order and
// hands them back in the same order. An archive's blocks are independent
// streams, so they can be coded on every core while one thread reads them and
// another writes them where they belong.
//
// The jobs live in a fixed ring of slots used over and over: the memory in
// flight is bounded by the ring whatever the archive's size, and a job's
// buffers keep their capacity from one block to the next. A producer fills
// the next free slot (Acquire, Submit); the workers run `work` on submitted
// slots, several at once; a consumer takes them back in submission order
// (Front, Pop). Producer and consumer may be one thread or two.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/threads.h"

namespace qinstall {

template <typename Job>
class OrderedPool {
 public:
  // `work(job, worker)` runs on worker number `worker` (0 to workers - 1), so
  // that each worker can keep scratch memory of its own. Without `work` a
  // submitted job is ready at once: the ring is then a bounded queue between
  // two threads.
  using Work = std::function<void(Job&, unsigned worker)>;

  // A worker the system refuses to start is simply not there: the pool
  // runs with those that started, and without any, a job's work runs on the
  // producer's thread as it is submitted.
  OrderedPool(unsigned workers, std::size_t slots, Work work)
      : work_(std::move(work)), slots_(slots), states_(slots, State::kFree), errors_(slots) {
    if (!work_) workers = 0;
    const EndingSignalsHeldBack quiet;  // for the workers, for good
    threads_.reserve(workers);
    try {
      for (unsigned n = 0; n < workers; ++n) {
        if (!StartThread(threads_, [this, n] { Serve(n); })) break;
      }
    } catch (...) {
      // Those that started are stopped before the pool they serve goes.
      StopWorkers();
      throw;
    }
  }

  ~OrderedPool() { StopWorkers(); }

  // The workers that started.
  std::size_t Workers() const { return threads_.size(); }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  std::size_t Slots() const { return slots_.size(); }

  // Every slot, for filling their buffers before anything runs.
  std::vector<Job>& AllSlots() { return slots_; }

  // --- The producer --------------------------------------------------------

  // The next slot to fill, once it is free; nullptr once cancelled. What it
  // held last time is still there. A producer that finds the ring full waits
  // until half of it is free again: woken for every freed slot, it would
  // cost the consumer a wake-up per job.
  Job* Acquire() {
    std::unique_lock lock(mutex_);
    if (!cancelled_ && InFlight() == slots_.size()) {
      producerWaits_ = true;
      freed_.wait(lock, [this] { return cancelled_ || InFlight() <= slots_.size() - Refill(); });
      producerWaits_ = false;
    }
    return cancelled_ ? nullptr : &slots_[Index(submitted_)];
  }

  // Hands the acquired slot over.
  void Submit() {
    std::exception_ptr error;
    if (threads_.empty() && work_) {
      // No worker started: the work is done here. Only this thread changes
      // the count it reads.
      try {
        work_(slots_[Index(submitted_)], 0);
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      const std::lock_guard lock(mutex_);
      if (error) errors_[Index(submitted_)] = error;
      states_[Index(submitted_)] = threads_.empty() ? State::kDone : State::kQueued;
      ++submitted_;
    }
    if (threads_.empty()) {
      done_.notify_all();
    } else {
      queued_.notify_one();
    }
  }

  // No more jobs will come.
  void Close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    done_.notify_all();
  }

  // --- The consumer --------------------------------------------------------

  enum class Wait {
    kForNext,      // until the next job is submitted and done; nullptr once
                   // the producer closed and all were taken
    kIfSubmitted,  // until the next job is done if it was submitted; else nullptr
  };

  // The next job in order, done; it stays the next until Pop. A failure the
  // work raised comes out here, on the consumer's thread, as if it had run
  // there. nullptr once cancelled.
  Job* Front(Wait wait) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this, wait] {
      if (cancelled_ || (taken_ < submitted_ && states_[Index(taken_)] == State::kDone))
        return true;
      if (taken_ == submitted_) return wait == Wait::kIfSubmitted || closed_;
      return false;
    });
    if (cancelled_ || taken_ == submitted_) return nullptr;
    if (std::exception_ptr error = std::exchange(errors_[Index(taken_)], nullptr)) {
      lock.unlock();
      std::rethrow_exception(error);
    }
    return &slots_[Index(taken_)];
  }

  // Frees the front job's slot for the producer.
  void Pop() {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      states_[Index(taken_)] = State::kFree;
      ++taken_;
      wake = producerWaits_ && InFlight() <= slots_.size() - Refill();
    }
    if (wake) freed_.notify_all();
  }

  // Nothing more will be taken: the producer's Acquire gives nullptr, the
  // workers pass over what is queued.
  void Cancel() {
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    freed_.notify_all();
    done_.notify_all();
    queued_.notify_all();
  }

 private:
  enum class State : std::uint8_t { kFree, kQueued, kWorking, kDone };

  void StopWorkers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      cancelled_ = true;
    }
    queued_.notify_all();
    freed_.notify_all();
    done_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::size_t Index(std::uint64_t sequence) const { return sequence % slots_.size(); }
  // Slots submitted and not yet taken back.
  std::size_t InFlight() const { return static_cast<std::size_t>(submitted_ - taken_); }
  // How many slots a waiting producer wants free before it goes on.
  std::size_t Refill() const { return std::max<std::size_t>(1, slots_.size() / 2); }

  void Serve(unsigned worker) {
    RunAsBatchWork();  // its jobs are queued well ahead of their taking
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return stopping_ || started_ < submitted_; });
      if (stopping_) return;
      const std::size_t index = Index(started_++);
      states_[index] = State::kWorking;
      const bool skip = cancelled_;
      lock.unlock();
      std::exception_ptr error;
      if (!skip) {
        try {
          work_(slots_[index], worker);
        } catch (...) {
          error = std::current_exception();
        }
      }
      lock.lock();
      errors_[index] = error;
      states_[index] = State::kDone;
      done_.notify_all();
    }
  }

  Work work_;
  std::vector<Job> slots_;
  std::vector<State> states_;
  std::vector<std::exception_ptr> errors_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable queued_;  // a job for the workers
  std::condition_variable done_;    // a job for the consumer, or the end
  std::condition_variable freed_;   // a slot for the producer
  std::uint64_t submitted_ = 0;     // jobs handed over
  std::uint64_t started_ = 0;       // jobs the workers began
  std::uint64_t taken_ = 0;         // jobs popped by the consumer
  bool closed_ = false;
  bool cancelled_ = false;
  bool stopping_ = false;
  bool producerWaits_ = false;
};

// The workers for a `-j` count: 0 means one per core the process may use.
inline unsigned WorkerCount(unsigned requested) {
  return requested != 0 ? requested : UsableCores();
}

}  // namespace qinstall
