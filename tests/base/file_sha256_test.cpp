/*
 * Checks the file digest against known lower-case SHA-256 values and expects no value when the
 * path cannot be read as a file. Each case rewrites the same file in a temporary folder.
 */
#include "base/file_sha256.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kaldo {
namespace {

TEST(ComputeFileSha256, HashesWholeFilesAcrossChunks) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two chunks and a tail", std::string(1048576 * 2 + 5, 'a'),
       "f077ad66a499663ea49bdb0067bb7d51745c75a651e17c458435756986bbc523"},
  };
  // The longest content has 2,097,157 bytes, an odd number, so reading by an even chunk size ends
  // with a partial chunk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = dir.sub(L"f.bin");
    test::writeFile(path, c.content);
    EXPECT_EQ(computeFileSha256(path), c.digest);
  }
}

TEST(ComputeFileSha256, MissingFileOrFolderHasNoDigest) {
  test::TempDir dir;
  EXPECT_FALSE(computeFileSha256(dir.sub(L"missing.bin")));
  EXPECT_FALSE(computeFileSha256(dir.path()));
}

}  // namespace
}  // namespace kaldo
