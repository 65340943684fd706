// SHA-256s of several files computed on a second thread from blocks that the caller reads
// itself (on its own thread, through its own calls, in its own order) and hands over, so that
// the hashing overlaps the caller's other work. At most `blocks` blocks of `block_size` bytes
// are in flight: taking a block waits while every block is queued. The thread is started when
// the first block is taken, and nothing is allocated before; where no thread can be started,
// each block is hashed as it is handed over. Portable (host-tested).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/sha256.h"

namespace lumeno::portable {

class BackgroundDigests {
 public:
  // A block to fill, from take().
  struct Block {
    std::size_t index = 0;
    std::span<std::uint8_t> bytes;
  };

  BackgroundDigests(std::size_t files, std::size_t block_size, std::size_t blocks);
  BackgroundDigests(const BackgroundDigests&) = delete;
  BackgroundDigests& operator=(const BackgroundDigests&) = delete;
  // Drops what is still queued and joins the thread.
  ~BackgroundDigests();

  // A free block (waits until one is).
  Block take();
  // Hands the first `size` bytes of `block` (from take()) over as the next part of file `file`;
  // a size of 0 only gives the block back.
  void hand(std::size_t file, const Block& block, std::size_t size);
  // The SHA-256 of everything handed over for `file`, once every block handed so far is hashed.
  // Nothing more may be handed for that file afterwards.
  Sha256Digest digest(std::size_t file);

 private:
  struct Job {
    std::size_t file;
    std::size_t block;
    std::size_t size;
  };
  void work();

  std::size_t block_size_;
  std::size_t blocks_;
  std::vector<Sha256> hashes_;
  std::vector<std::vector<std::uint8_t>> memory_;  // the blocks, made by the first take()
  std::mutex mutex_;
  std::condition_variable queued_;  // a job came, or the end
  std::condition_variable freed_;   // a job was hashed: its block is free again
  std::deque<Job> jobs_;            // the front one is being hashed until it is popped
  std::vector<std::size_t> free_;
  bool stop_ = false;
  bool inline_ = false;  // no thread could be started
  // Who waits on a condition: the other side notifies only then (a wake-up costs a system call).
  bool worker_waiting_ = false;
  bool caller_waiting_ = false;
  std::thread thread_;
};

}  // namespace lumeno::portable
