/*
 * Block indices circulate between the caller and one worker: take() removes one from free_, hand()
 * queues it in jobs_, and work() hashes that block and puts the index back. One mutex guards both
 * lists and the flags, but the worker releases it while hashing. Jobs run first in, first out, so
 * the parts of a file are hashed in the order they were handed over.
 */
#include "engine/portable/background_digest.h"

#include <system_error>

namespace lumeno::portable {

// Zero blocks become one, as take() would otherwise wait forever.
BackgroundDigests::BackgroundDigests(std::size_t files, std::size_t block_size, std::size_t blocks)
    : block_size_(block_size), blocks_(blocks == 0 ? 1 : blocks), hashes_(files) {}

BackgroundDigests::~BackgroundDigests() {
  {
    // Set under the lock, so the worker cannot miss the change between testing stop_ and going to
    // sleep.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

BackgroundDigests::Block BackgroundDigests::take() {
  std::unique_lock lock(mutex_);
  if (memory_.empty()) {
    memory_.assign(blocks_, std::vector<std::uint8_t>(block_size_));
    for (std::size_t index = 0; index < blocks_; ++index)
      free_.push_back(index);
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no second thread to be had: each block is hashed as it is handed over
    }
  }
  caller_waiting_ = true;
  freed_.wait(lock, [&] { return !free_.empty(); });
  caller_waiting_ = false;
  const std::size_t index = free_.back();
  free_.pop_back();
  return Block{index, std::span(memory_[index])};
}

void BackgroundDigests::hand(std::size_t file, const Block& block, std::size_t size) {
  {
    const std::lock_guard lock(mutex_);
    if (size == 0) {
      free_.push_back(block.index);  // only the caller waits for free blocks: no one to wake
      return;
    }
    if (inline_) {
      hashes_[file].update(ByteView(memory_[block.index].data(), size));
      free_.push_back(block.index);
      return;
    }
    jobs_.push_back(Job{file, block.index, size});
    if (!worker_waiting_)
      return;  // it takes the job when it is done with the one before
  }
  queued_.notify_one();
}

Sha256Digest BackgroundDigests::digest(std::size_t file) {
  std::unique_lock lock(mutex_);
  caller_waiting_ = true;
  // A job leaves the queue only after its update, so an empty queue means no hashing is under way
  // for any file.
  freed_.wait(lock, [&] { return jobs_.empty(); });
  caller_waiting_ = false;
  return hashes_[file].finish();
}

void BackgroundDigests::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    worker_waiting_ = true;
    queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    worker_waiting_ = false;
    if (stop_)
      return;
    const Job job = jobs_.front();
    // The block's index is not in free_ yet, so take() cannot give it out meanwhile.
    lock.unlock();
    hashes_[job.file].update(ByteView(memory_[job.block].data(), job.size));
    lock.lock();
    jobs_.pop_front();
    free_.push_back(job.block);
    if (caller_waiting_)
      freed_.notify_all();
  }
}

}  // namespace lumeno::portable
