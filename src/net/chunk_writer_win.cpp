/*
 * Writes chunks to a file handle and feeds them to a SHA-256 digest, on the caller's thread or on
 * two helper threads. With helpers, submit() hands the same buffer to both lanes and returns, and
 * wait() blocks until both have finished with it, so the two calls must alternate. Each lane holds
 * one chunk in fields guarded by its lock; the caller sets the pending flag and the lane's thread
 * clears it. A failed write is remembered, and later chunks are not written.
 */
#include "net/chunk_writer_win.h"

#include <memory>

namespace kaldo::download {

namespace {
// Holds an SRW lock exclusively for a scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};
}  // namespace

ChunkWriter::Lane::Lane(std::function<bool(const char*, DWORD)> step) : step_(std::move(step)) {
  thread_ = std::thread([this] { run(); });
}

ChunkWriter::Lane::~Lane() {
  {
    ExclusiveLock hold(lock_);
    while (pending_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    leaving_ = true;
    WakeAllConditionVariable(&changed_);
  }
  thread_.join();
}

void ChunkWriter::Lane::submit(const char* data, DWORD size) {
  ExclusiveLock hold(lock_);
  data_ = data;
  size_ = size;
  pending_ = true;
  WakeAllConditionVariable(&changed_);
}

bool ChunkWriter::Lane::wait() {
  ExclusiveLock hold(lock_);
  while (pending_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  return ok_;
}

void ChunkWriter::Lane::run() {
  AcquireSRWLockExclusive(&lock_);
  for (;;) {
    while (!pending_ && !leaving_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    // With nothing pending, the inner loop ends only when the lane is leaving. A chunk still
    // pending at that point would be processed first.
    if (!pending_) break;
    const char* data = data_;
    const DWORD size = size_;
    const bool skip = !ok_;  // after a failed step nothing more is done
    // The step runs without the lock, so a slow write does not hold it. pending_ stays true
    // meanwhile, which keeps wait() from releasing the buffer early.
    ReleaseSRWLockExclusive(&lock_);
    const bool done = skip || step_(data, size);
    AcquireSRWLockExclusive(&lock_);
    if (!done) ok_ = false;
    pending_ = false;
    WakeAllConditionVariable(&changed_);
  }
  ReleaseSRWLockExclusive(&lock_);
}

ChunkWriter::ChunkWriter(HANDLE file, Sha256Stream& digest, bool background) : file_(file), digest_(digest) {
  if (!background) return;
  writer_ = std::make_unique<Lane>([this](const char* data, DWORD size) { return write(data, size); });
  hasher_ = std::make_unique<Lane>([this](const char* data, DWORD size) {
    digest_.update(data, size);
    return true;
  });
}

ChunkWriter::~ChunkWriter() {
  (void)wait();
  writer_.reset();
  hasher_.reset();
}

bool ChunkWriter::write(const char* data, DWORD size) {
  DWORD written = 0;
  // WriteFile can succeed with fewer bytes than asked: 1000 of 4096 counts as a failure here.
  return WriteFile(file_, data, size, &written, nullptr) && written == size;
}

void ChunkWriter::submit(const char* data, DWORD size) {
  if (!writer_) {
    // Here the digest takes a chunk only after it was written whole, and after a failure neither
    // step runs again.
    if (ok_ && write(data, size)) {
      digest_.update(data, size);
    } else {
      ok_ = false;
    }
    return;
  }
  writer_->submit(data, size);
  hasher_->submit(data, size);
}

bool ChunkWriter::wait() {
  if (!writer_) return ok_;
  const bool written = writer_->wait();
  // The hashing step cannot report failure, so its result is dropped, but it reads the same buffer
  // and must be finished too. It goes on after a failed write, so the digest describes the file
  // only while this function returns true.
  hasher_->wait();
  return written;
}

}  // namespace kaldo::download
