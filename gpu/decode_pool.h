#pragma once

// The texture decode pool: worker threads that turn captured texture bytes
// into RGBA8 pixels while the emulation thread goes on recording. One mutex
// guards the queue, the stop flag and every job's done flag; workers wait on
// the work condition, and whoever finishes a job broadcasts the done
// condition. The emulation thread helps: while it waits for a job it takes
// queued jobs itself.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ge/texture_decode.h"

namespace velmora::gpu {

struct DecodePool {
  explicit DecodePool(std::uint32_t threads);
  // Stops and joins every worker; jobs still queued are dropped undecoded.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::shared_ptr<DecodeJob>> queue;
  std::vector<std::thread> workers;
  bool stop = false;
};

// One worker's loop: takes the oldest job, decodes it outside the lock and
// marks it done, until the pool stops.
void decode_worker(DecodePool& pool);

// Queues a job at the back and wakes one worker.
void push_decode_job(DecodePool& pool, std::shared_ptr<DecodeJob> job);

// Blocks until the job is done, decoding queued jobs on the calling thread
// meanwhile.
void wait_for_decode_job(DecodePool& pool, const DecodeJob& job);

// The pool's size for a hardware-thread count: half of it (0 counts as 1),
// at least 1 and at most 3.
std::uint32_t decode_pool_threads(std::uint32_t hardware_threads);

// A pool of n workers.
std::unique_ptr<DecodePool> make_decode_pool(std::uint32_t n);

// The host's hardware-thread count as the pool sizes itself by it. A seam:
// tests set a source of their own; null restores the host's own count.
std::uint32_t hardware_thread_count();
void set_hardware_thread_source(std::uint32_t (*source)());

}  // namespace velmora::gpu
