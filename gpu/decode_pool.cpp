/*
 * Moves texture decoding off the emulation thread through a first-in, first-out queue. A job is
 * decoded by whichever thread takes it first, a worker or a caller waiting for some job, and both
 * use the same step. Since done is set under the mutex after the pixels are written, a waiter that
 * sees it can read them.
 */
#include "gpu/decode_pool.h"

#include <algorithm>
#include <atomic>

namespace velmora::gpu {

namespace {

std::atomic<std::uint32_t (*)()> g_hardware_source{nullptr};

// Decodes a job taken off the queue; called without the lock, returns with
// it held and the job marked done.
void decode_unlocked(DecodePool& pool, DecodeJob& job, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const bool ok = decode_texture(job, job.pixels);
  lock.lock();
  job.decoded = ok ? 1 : 0;
  job.done = 1;
  pool.done.notify_all();
}

}  // namespace

DecodePool::DecodePool(std::uint32_t threads) {
  workers.reserve(threads);
  for (std::uint32_t i = 0; i < threads; ++i) workers.emplace_back([this] { decode_worker(*this); });
}

DecodePool::~DecodePool() {
  {
    // Set under the lock, so that a worker cannot test stop, miss the notification and then sleep
    // forever.
    const std::lock_guard lock(mutex);
    stop = true;
  }
  work.notify_all();
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  queue.clear();
}

void decode_worker(DecodePool& pool) {
  std::unique_lock lock(pool.mutex);
  while (!pool.stop) {
    if (pool.queue.empty()) {
      // A wakeup proves nothing by itself; the loop tests stop and the queue again.
      pool.work.wait(lock);
      continue;
    }
    std::shared_ptr<DecodeJob> job = std::move(pool.queue.front());
    pool.queue.pop_front();
    decode_unlocked(pool, *job, lock);
    // The job is dropped with the lock held: the emulation thread may hold
    // the last other reference.
    job.reset();
  }
}

void push_decode_job(DecodePool& pool, std::shared_ptr<DecodeJob> job) {
  {
    const std::lock_guard lock(pool.mutex);
    pool.queue.push_back(std::move(job));
  }
  pool.work.notify_one();
}

void wait_for_decode_job(DecodePool& pool, const DecodeJob& job) {
  std::unique_lock lock(pool.mutex);
  // The job must have been pushed, or this may never return. It is tested again after each decode,
  // since another thread may have finished it meanwhile.
  while (job.done == 0) {
    if (!pool.queue.empty()) {
      std::shared_ptr<DecodeJob> next = std::move(pool.queue.front());
      pool.queue.pop_front();
      decode_unlocked(pool, *next, lock);
    } else {
      pool.done.wait(lock);
    }
  }
}

std::uint32_t decode_pool_threads(std::uint32_t hardware_threads) {
  // 0 or 1 thread gives 1, 4 give 2, 16 give 3.
  return std::clamp<std::uint32_t>(std::max<std::uint32_t>(hardware_threads, 1) / 2, 1, 3);
}

std::unique_ptr<DecodePool> make_decode_pool(std::uint32_t n) { return std::make_unique<DecodePool>(n); }

std::uint32_t hardware_thread_count() {
  if (auto* source = g_hardware_source.load(std::memory_order_acquire)) return source();
  return std::thread::hardware_concurrency();
}

void set_hardware_thread_source(std::uint32_t (*source)()) {
  g_hardware_source.store(source, std::memory_order_release);
}

}  // namespace velmora::gpu
