/*
 * Computes SHA-256 through CNG. A stream sets up its provider, hash object and hash handle, takes
 * bytes in order through its update methods and gives the hex digest once from finish. A failed
 * set-up leaves it without state and a failed update marks it, so callers may keep feeding it and
 * learn of the failure at finish. The whole-file functions feed one stream until a read returns no
 * bytes.
 */
#include "base/file_sha256.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo {
namespace {
constexpr DWORD kHashChunkBytes = 1048576;

// Some platforms commit every page of a read's whole buffer before reading:
// a small file gets a buffer of its size (one more byte sees the end), not
// the largest chunk.
DWORD readChunkFor(HANDLE file) {
  LARGE_INTEGER size{};
  // The size only picks the buffer, as the caller still reads to the end: 10 bytes get a buffer of
  // 11, while an unknown size or one of 1 MiB and more gets the full chunk.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || size.QuadPart >= kHashChunkBytes) return kHashChunkBytes;
  return static_cast<DWORD>(size.QuadPart) + 1;
}
}  // namespace

struct Sha256Stream::State {
  win::BCryptAlgorithm algorithm;
  // The hash object must outlive the hash handle: declared first, freed last.
  std::vector<UCHAR> hash_object;
  win::BCryptHash hash;
  bool failed = false;
};

// state_ is set only after every step has succeeded; an early return frees the partial set-up and
// leaves the stream unusable.
Sha256Stream::Sha256Stream() noexcept {
  try {
    auto state = std::make_unique<State>();
    BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return;
    state->algorithm.reset(raw_algorithm);
    DWORD object_length = 0;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(state->algorithm.get(), BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_length), sizeof object_length, &written,
                                          0))) {
      return;
    }
    // CNG works inside this buffer for the life of the hash, so it must not be resized once the
    // hash is created.
    state->hash_object.resize(object_length);
    BCRYPT_HASH_HANDLE raw_hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(state->algorithm.get(), &raw_hash, state->hash_object.data(), object_length,
                                         nullptr, 0, 0))) {
      return;
    }
    state->hash.reset(raw_hash);
    state_ = std::move(state);
  } catch (...) {
    state_.reset();
  }
}

// Frees the hash handle while its object buffer and provider still exist.
Sha256Stream::~Sha256Stream() {
  if (state_) state_->hash.reset();
}

void Sha256Stream::update(const void* data, std::size_t size) noexcept {
  if (!state_ || state_->failed) return;
  const auto* bytes = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // CNG takes a 32-bit count, so larger input goes in pieces of at most 1 GiB.
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 0x40000000u));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(bytes), piece, 0))) {
      state_->failed = true;
      return;
    }
    bytes += piece;
    size -= piece;
  }
}

// Hashes exactly length bytes from the current file position. A length of 0 reads nothing and only
// tells whether the stream is still usable.
bool Sha256Stream::updateFromOpenFile(void* file, std::uint64_t length) noexcept {
  try {
    auto buffer = std::make_unique_for_overwrite<UCHAR[]>(kHashChunkBytes);
    while (length > 0) {
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length, kHashChunkBytes));
      DWORD got = 0;
      // The end of the file before length bytes is a failure; what was read until then stays in
      // the hash.
      if (!ReadFile(file, buffer.get(), want, &got, nullptr) || got == 0) return false;
      update(buffer.get(), got);
      length -= got;
    }
    return state_ && !state_->failed;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> Sha256Stream::finish() noexcept {
  try {
    if (!state_ || state_->failed) return std::nullopt;
    UCHAR digest[32];
    const bool finished = BCRYPT_SUCCESS(BCryptFinishHash(state_->hash.get(), digest, sizeof digest, 0));
    state_->failed = true;  // a CNG hash cannot be finished twice
    if (!finished) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (UCHAR b : digest) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
    }
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> computeFileSha256(const std::wstring& path) noexcept {
  // Sharing reads only means that the open fails while another handle can write, and that none can
  // be opened for writing during the hashing.
  win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  return computeOpenFileSha256(file.get());
}

std::optional<std::string> computeOpenFileSha256(void* file) noexcept {
  try {
    LARGE_INTEGER start{};
    // An earlier read may have moved the position, and the digest must cover the whole file.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::nullopt;
    Sha256Stream hash;
    const DWORD chunk = readChunkFor(file);
    auto buffer = std::make_unique_for_overwrite<UCHAR[]>(chunk);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.get(), chunk, &got, nullptr)) return std::nullopt;
      if (got == 0) break;
      hash.update(buffer.get(), got);
    }
    // Also absent when set-up or an update failed, which the loop does not check.
    return hash.finish();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
