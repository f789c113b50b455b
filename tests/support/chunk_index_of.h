#pragma once
// The chunk index the release tool writes for a file on disk, as a record.
// Header-only: the support library stays below the network code.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_handle_win.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"

namespace kaldo::test {

inline download::ChunkIndex chunkIndexOf(const std::wstring& file) {
  win::FileHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(handle) << "cannot open the file to index";
  const download::ChunkScan scan = download::scanOpenFileChunks(handle.get(), download::ChunkParams{}, true);
  EXPECT_TRUE(scan.ok) << scan.message;
  download::ChunkIndex record;
  record.file_size = scan.size;
  record.file_sha256 = scan.sha256;
  record.chunks = scan.chunks;
  return record;
}

}  // namespace kaldo::test
