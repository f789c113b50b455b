/*
 * Hashes blocks of bytes on worker threads: the caller fills a preallocated block, queues its
 * pointer under a mutex, and a worker hashes it with the lock released. ChunkHashers also lists
 * each slot in order_, so answers come back in submission order whichever worker finishes first.
 * WholeFileHasher cycles its buffers between free_ and queue_ and carries one SHA-256 state
 * through all of them. In both, the stop flag ends a worker only once its queue is empty. The
 * constructors swallow exceptions, so ok() has to be checked before use.
 */
#include "net/chunk_hashers_win.h"

#include <algorithm>
#include <cstring>

#include "base/file_sha256.h"
#include "net/chunk_scan_win.h"

namespace kaldo::download {
namespace {

// Four threads hash a file in the page cache about as fast as it is read;
// more only compete with the game and the rest of the download.
constexpr std::size_t kMostHashThreads = 4;
// Together these bound one WholeFileHasher to 8 MiB of buffers.
constexpr std::size_t kWholeBufferBytes = 1u << 20;
constexpr std::size_t kWholeBuffers = 8;

}  // namespace

// Leaves one core to the caller: 2 cores give 1 thread, 8 give 7, clamped to 4.
// hardware_concurrency() may return 0 when the count is unknown, which also gives 1.
std::size_t chunkHashThreads() noexcept {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMostHashThreads);
}

ChunkHashers::ChunkHashers(std::size_t threads, std::size_t slots, std::size_t slot_bytes) {
  try {
    // Sized once, before any address is taken: free_, order_ and queue_ hold pointers into this
    // vector, and a later resize would leave them dangling.
    slots_.resize(slots);
    for (Slot& slot : slots_) {
      slot.data = std::make_unique_for_overwrite<std::uint8_t[]>(slot_bytes);
      free_.push_back(&slot);
    }
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      // Threads that did start must be joined here, because destroying a joinable std::thread
      // terminates the process. Clearing workers_ afterwards is what makes ok() false.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }
}

ChunkHashers::~ChunkHashers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// Takes no lock, as free_ is touched only by the caller's thread once the workers run. The hash is
// reset so that a reused slot cannot show its previous answer; offset and tag keep their old
// values until the caller sets them.
ChunkHashers::Slot* ChunkHashers::freeSlot() noexcept {
  if (free_.empty()) return nullptr;
  Slot* slot = free_.back();
  free_.pop_back();
  slot->size = 0;
  slot->hash.reset();
  slot->done = false;
  return slot;
}

void ChunkHashers::submit(Slot* slot) {
  order_.push_back(slot);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(slot);
  }
  queued_.notify_one();
}

ChunkHashers::Slot* ChunkHashers::oldest() {
  if (order_.empty()) return nullptr;
  Slot* slot = order_.front();
  std::unique_lock lock(mutex_);
  // Waits for the front slot even if later ones are already done. The worker stores the hash
  // before done under the same mutex, so the hash can be read without the lock afterwards.
  answered_.wait(lock, [slot] { return slot->done; });
  order_.pop_front();
  return slot;
}

void ChunkHashers::release(Slot* slot) { free_.push_back(slot); }

void ChunkHashers::work() {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping, so slots queued before the stop are still
      // hashed.
      if (queue_.empty()) return;
      slot = queue_.front();
      queue_.pop_front();
    }
    Sha256Stream hash;
    hash.update(slot->data.get(), slot->size);
    const auto digest = hash.finish();
    {
      std::lock_guard lock(mutex_);
      if (digest) slot->hash = chunkHashOfHex(*digest);
      slot->done = true;
    }
    answered_.notify_all();
  }
}

WholeFileHasher::WholeFileHasher() {
  try {
    buffers_.resize(kWholeBuffers);
    for (Buffer& buffer : buffers_) {
      buffer.data = std::make_unique_for_overwrite<std::uint8_t[]>(kWholeBufferBytes);
      free_.push_back(&buffer);
    }
    thread_ = std::thread([this] { work(); });
  } catch (...) {
  }
}

WholeFileHasher::~WholeFileHasher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Copies the bytes, so the caller may reuse its memory on return. Feeding 2.5 MiB to a fresh
// object queues two full buffers and leaves 0.5 MiB in filling_, which belongs to this thread
// alone and is therefore filled without the lock.
void WholeFileHasher::feed(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (!filling_) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !free_.empty(); });
      filling_ = free_.back();
      free_.pop_back();
      filling_->size = 0;
    }
    const std::size_t take = std::min(size, kWholeBufferBytes - filling_->size);
    std::memcpy(filling_->data.get() + filling_->size, bytes, take);
    filling_->size += take;
    bytes += take;
    size -= take;
    if (filling_->size == kWholeBufferBytes) flush();
  }
}

void WholeFileHasher::flush() {
  if (!filling_) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(filling_);
  }
  filling_ = nullptr;
  // One condition variable serves both directions, the worker waiting for queued buffers and
  // feed() waiting for free ones.
  changed_.notify_all();
}

// Flushes the partly filled last buffer before setting ending_, so the worker sees it before it
// may leave. The join makes digest_ readable without the lock, and leaves thread_ unjoinable, so a
// second call returns nothing and the destructor has nothing left to do.
std::optional<std::string> WholeFileHasher::finish() {
  if (!thread_.joinable()) return std::nullopt;
  flush();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return digest_;
}

void WholeFileHasher::work() {
  Sha256Stream hash;
  for (;;) {
    Buffer* buffer = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) break;
      buffer = queue_.front();
      queue_.pop_front();
    }
    hash.update(buffer->data.get(), buffer->size);
    {
      std::lock_guard lock(mutex_);
      free_.push_back(buffer);
    }
    changed_.notify_all();
  }
  digest_ = hash.finish();
}

}  // namespace kaldo::download
