#include "base/file_sha256.h"

#include <memory>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo {
namespace {
constexpr DWORD kHashChunkBytes = 1048576;
}

std::optional<std::string> computeFileSha256(const std::wstring& path) noexcept {
  win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  return computeOpenFileSha256(file.get());
}

std::optional<std::string> computeOpenFileSha256(void* file) noexcept {
  try {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::nullopt;
    BCRYPT_ALG_HANDLE raw_algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&raw_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return std::nullopt;
    }
    win::BCryptAlgorithm algorithm(raw_algorithm);
    DWORD object_length = 0;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_length), sizeof object_length, &written,
                                          0))) {
      return std::nullopt;
    }
    // The hash object must outlive the hash handle: declared first, freed last.
    std::vector<UCHAR> hash_object(object_length);
    BCRYPT_HASH_HANDLE raw_hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), &raw_hash, hash_object.data(), object_length, nullptr, 0,
                                         0))) {
      return std::nullopt;
    }
    win::BCryptHash hash(raw_hash);
    auto buffer = std::make_unique<UCHAR[]>(kHashChunkBytes);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.get(), kHashChunkBytes, &got, nullptr)) return std::nullopt;
      if (got == 0) break;
      if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), buffer.get(), got, 0))) return std::nullopt;
    }
    UCHAR digest[32];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0))) return std::nullopt;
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

}  // namespace kaldo
