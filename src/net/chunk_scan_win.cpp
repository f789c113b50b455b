/*
 * Reads a file piece by piece, lets ContentChunker decide where chunks end, and copies each chunk
 * into a ChunkHashers slot for hashing. Answers are collected oldest first, when slots run out and
 * again at the end, so the chunk list stays in file order. The optional whole-file digest is fed
 * the same pieces. Failures come back as a record with ok false and a message.
 */
#include "net/chunk_scan_win.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "net/chunk_hashers_win.h"

namespace kaldo::download {
namespace {

// Valid only for 0-9 and a-f; nothing else is checked for.
int hexValue(char c) noexcept { return c <= '9' ? c - '0' : c - 'a' + 10; }

ChunkScan failed(const char* message) {
  ChunkScan scan;
  scan.message = message;
  return scan;
}

}  // namespace

// Uses the first 32 digits, two per byte; a shorter string leaves the remaining bytes zero.
ChunkHash chunkHashOfHex(const std::string& sha256_hex) noexcept {
  ChunkHash hash{};
  for (std::size_t i = 0; i < hash.size() && 2 * i + 1 < sha256_hex.size(); ++i) {
    hash[i] = static_cast<std::uint8_t>(hexValue(sha256_hex[2 * i]) * 16 + hexValue(sha256_hex[2 * i + 1]));
  }
  return hash;
}

ChunkScan scanOpenFileChunks(void* file, const ChunkParams& params, bool whole_sha256) noexcept {
  constexpr DWORD kPiece = 1u << 20;
  // Chunks read ahead of their hashes: enough to keep every hashing thread busy.
  constexpr std::size_t kSlots = 32;
  try {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
    ChunkScan scan;
    ContentChunker chunker(params);
    // Slots of max_size bytes suffice because the chunker forces a cut at that length, which keeps
    // the memcpy below in bounds.
    ChunkHashers hashers(chunkHashThreads(), kSlots, params.max_size);
    std::optional<WholeFileHasher> whole;
    if (whole_sha256) whole.emplace();
    if (!hashers.ok() || (whole && !whole->ok())) return failed("The file could not be hashed.");
    const auto collect = [&] {
      // Never null here: collect() runs only when all slots are in flight or inFlight() is true.
      ChunkHashers::Slot* done = hashers.oldest();
      if (!done->hash) return false;
      ChunkEntry entry;
      entry.offset = done->offset;
      entry.length = static_cast<std::uint32_t>(done->size);
      entry.hash = *done->hash;
      scan.chunks.push_back(entry);
      hashers.release(done);
      return true;
    };
    ChunkHashers::Slot* slot = nullptr;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.get(), kPiece, &got, nullptr)) return failed("The file could not be read.");
      if (got == 0) break;
      if (whole) whole->feed(buffer.get(), got);
      std::size_t at = 0;
      while (at < got) {
        if (!slot) {
          while (!(slot = hashers.freeSlot())) {
            if (!collect()) return failed("The file could not be hashed.");
          }
          // scan.size counts the bytes consumed so far, which is where this chunk starts.
          slot->offset = scan.size;
        }
        bool cut = false;
        // The chunker and the slot both keep their state between reads, so a chunk may span
        // several pieces; cut is set only when it ends within these bytes.
        const std::size_t used = chunker.consume(buffer.get() + at, got - at, cut);
        std::memcpy(slot->data.get() + slot->size, buffer.get() + at, used);
        slot->size += used;
        at += used;
        scan.size += used;
        if (cut) {
          hashers.submit(slot);
          slot = nullptr;
        }
      }
    }
    // The end of the file closes the last chunk without a cut, so it may be shorter than the
    // minimum.
    if (slot && slot->size > 0) hashers.submit(slot);
    while (hashers.inFlight()) {
      if (!collect()) return failed("The file could not be hashed.");
    }
    if (whole) {
      const auto digest = whole->finish();
      if (!digest) return failed("The file could not be hashed.");
      scan.sha256 = *digest;
    }
    scan.ok = true;
    return scan;
  } catch (...) {  // memory, or a thread the system would not start
    return failed("The file could not be read.");
  }
}

}  // namespace kaldo::download
