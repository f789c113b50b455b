#pragma once
// Hashing off the reading thread, for the passes over a large file: chunk
// hashes on a few threads while the caller reads the next chunks, answered
// in the order the chunks were handed in, and the digest of a whole file on
// a thread of its own, fed in file order. SHA-256 is what bounds a pass over
// a file in the page cache; this lets the chunk hashes and the whole-file
// digest run beside the reads, the writes and each other.
//
// Memory is bounded by the slots and buffers made at construction. No
// function throws; a failed hash (CNG) reads as absent. One caller thread
// per object; the workers are joined by the destructor.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/chunk_index.h"

namespace kaldo::download {

// How many hashing threads a pass uses beside its caller: a few, never
// more than the machine has to spare.
[[nodiscard]] std::size_t chunkHashThreads() noexcept;

class ChunkHashers {
 public:
  // A chunk's bytes, then (once answered) their hash.
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::uint64_t offset = 0;     // the caller's, kept with the chunk
    std::size_t tag = 0;          // the caller's, kept with the chunk
    std::optional<ChunkHash> hash;  // absent when the hash failed
    bool done = false;
  };

  // slots: chunks in flight at most, each of up to slot_bytes.
  ChunkHashers(std::size_t threads, std::size_t slots, std::size_t slot_bytes);
  ~ChunkHashers();
  ChunkHashers(const ChunkHashers&) = delete;
  ChunkHashers& operator=(const ChunkHashers&) = delete;

  [[nodiscard]] bool ok() const noexcept { return !workers_.empty(); }
  // A free slot to fill, or null when every slot is in flight (take the
  // oldest answer first).
  [[nodiscard]] Slot* freeSlot() noexcept;
  // Hands a filled slot to the workers.
  void submit(Slot* slot);
  [[nodiscard]] bool inFlight() const noexcept { return !order_.empty(); }
  // The oldest submitted slot once hashed; null when none is in flight.
  // Give it back with release().
  [[nodiscard]] Slot* oldest();
  void release(Slot* slot);

 private:
  void work();

  std::vector<Slot> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> order_;  // submitted, oldest first; the caller's thread only
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable answered_;
  std::deque<Slot*> queue_;  // waiting for a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The SHA-256 of bytes fed in order, taken on its own thread. Feeding copies
// into one of a few buffers and waits only while all of them are queued.
class WholeFileHasher {
 public:
  WholeFileHasher();
  ~WholeFileHasher();
  WholeFileHasher(const WholeFileHasher&) = delete;
  WholeFileHasher& operator=(const WholeFileHasher&) = delete;

  [[nodiscard]] bool ok() const noexcept { return thread_.joinable(); }
  void feed(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits, once every fed byte is hashed;
  // absent when a hash call failed. Once only.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  void flush();
  void work();

  std::vector<Buffer> buffers_;
  std::vector<Buffer*> free_;
  Buffer* filling_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Buffer*> queue_;
  bool ending_ = false;
  std::optional<std::string> digest_;
  std::thread thread_;
};

}  // namespace kaldo::download
