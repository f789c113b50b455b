#include "net/chunk_writer.h"

namespace kaldo::download {

ChunkWriter::ChunkWriter(HANDLE file, Sha256Stream& digest, bool background) : file_(file), digest_(digest) {
  if (background) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChunkWriter::~ChunkWriter() {
  (void)wait();
  if (thread_.joinable()) {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
  }
}

bool ChunkWriter::writeAndHash(const char* data, DWORD size) {
  DWORD written = 0;
  if (!WriteFile(file_, data, size, &written, nullptr) || written != size) return false;
  digest_.update(data, size);
  return true;
}

void ChunkWriter::submit(const char* data, DWORD size) {
  if (!thread_.joinable()) {
    if (ok_ && !writeAndHash(data, size)) ok_ = false;
    return;
  }
  std::unique_lock lock(mutex_);
  data_ = data;
  size_ = size;
  pending_ = true;
  changed_.notify_all();
}

bool ChunkWriter::wait() {
  if (!thread_.joinable()) return ok_;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  return ok_;
}

void ChunkWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [this] { return pending_; })) return;
    const char* data = data_;
    const DWORD size = size_;
    const bool skip = !ok_;  // after a failed write nothing more may land in the file
    lock.unlock();
    const bool written = skip || writeAndHash(data, size);
    lock.lock();
    if (!written) ok_ = false;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace kaldo::download
