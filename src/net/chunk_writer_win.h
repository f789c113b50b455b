#pragma once
// Writes downloaded chunks to the partial file and feeds them to the digest,
// optionally on two helper threads (one writes, one hashes) so that the next
// chunk is read from the network while this one is written and hashed: the
// download then takes about as long as the slowest of the three alone. One
// chunk is in flight at a time: the caller hands a buffer over with submit()
// and may reuse it only after wait() returned.

#include <windows.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/file_sha256.h"

namespace kaldo::download {

class ChunkWriter {
 public:
  // background false: submit() writes and hashes at once on the caller's
  // thread (cheaper for small files than starting threads).
  ChunkWriter(HANDLE file, Sha256Stream& digest, bool background);
  ~ChunkWriter();  // waits for the chunk in flight
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  void submit(const char* data, DWORD size);
  // True when every chunk so far was written whole.
  [[nodiscard]] bool wait();

 private:
  // One helper thread running one step over each submitted chunk. Handed
  // over with a slim lock and a Win32 condition variable: they wait in the
  // process itself, where the C++ ones of MinGW's thread library go through
  // kernel semaphores, whose every signal and wait cost a round trip to the
  // Wine server, several per chunk.
  class Lane {
   public:
    explicit Lane(std::function<bool(const char*, DWORD)> step);
    ~Lane();
    void submit(const char* data, DWORD size);
    bool wait();

   private:
    void run();
    std::function<bool(const char*, DWORD)> step_;
    SRWLOCK lock_ = SRWLOCK_INIT;
    // A plain flag under the lock rather than a stop token: with MinGW's
    // threads a stop request could miss the waiting lane and the join then
    // waited for ever.
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    const char* data_ = nullptr;
    DWORD size_ = 0;
    bool pending_ = false;
    bool ok_ = true;
    bool leaving_ = false;
    std::thread thread_;  // last: started after the members above exist
  };

  bool write(const char* data, DWORD size);

  HANDLE file_;
  Sha256Stream& digest_;
  bool ok_ = true;
  std::unique_ptr<Lane> writer_;
  std::unique_ptr<Lane> hasher_;
};

}  // namespace kaldo::download
