#include "net/chunk_writer_win.h"

#include <memory>

namespace kaldo::download {

ChunkWriter::Lane::Lane(std::function<bool(const char*, DWORD)> step) : step_(std::move(step)) {
  thread_ = std::thread([this] { run(); });
}

ChunkWriter::Lane::~Lane() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    leaving_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void ChunkWriter::Lane::submit(const char* data, DWORD size) {
  std::lock_guard lock(mutex_);
  data_ = data;
  size_ = size;
  pending_ = true;
  changed_.notify_all();
}

bool ChunkWriter::Lane::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  return ok_;
}

void ChunkWriter::Lane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || leaving_; });
    if (!pending_) return;
    const char* data = data_;
    const DWORD size = size_;
    const bool skip = !ok_;  // after a failed step nothing more is done
    lock.unlock();
    const bool done = skip || step_(data, size);
    lock.lock();
    if (!done) ok_ = false;
    pending_ = false;
    changed_.notify_all();
  }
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
  return WriteFile(file_, data, size, &written, nullptr) && written == size;
}

void ChunkWriter::submit(const char* data, DWORD size) {
  if (!writer_) {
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
  hasher_->wait();
  return written;
}

}  // namespace kaldo::download
