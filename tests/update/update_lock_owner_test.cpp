// The update lock's owner record: what the holder writes reads back, and
// nothing else reads as an owner.

#include <gtest/gtest.h>

#include <string>

#include "update/update_lock.h"

namespace kaldo {
namespace {

TEST(UpdateLockOwnerRecord, WhatTheHolderWritesReadsBack) {
  const UpdateLockOwner owner{4242, 133700000000000001ull,
                              L"C:\\Games\\\u5361\u6735\\.update\\staging\\build-2\\UpdateHelper.exe"};
  const std::string bytes = formatUpdateLockOwner(owner);
  EXPECT_EQ(bytes,
            "kaldo-update-lock-owner 1\npid=4242\ncreated=133700000000000001\n"
            "image=C:\\Games\\\xe5\x8d\xa1\xe6\x9c\xb5\\.update\\staging\\build-2\\UpdateHelper.exe\n");
  const auto read = parseUpdateLockOwner(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->pid, owner.pid);
  EXPECT_EQ(read->creation_time_100ns, owner.creation_time_100ns);
  EXPECT_EQ(read->image_path, owner.image_path);

  // Nothing to record without a program path that is valid UTF-16.
  EXPECT_EQ(formatUpdateLockOwner({1, 1, L""}), "");
  EXPECT_EQ(formatUpdateLockOwner({1, 1, std::wstring(L"C:\\x") + wchar_t(0xD800)}), "");
}

TEST(UpdateLockOwnerRecord, AnythingButThatExactFormIsNoOwner) {
  const std::string head = "kaldo-update-lock-owner 1\n";
  const std::string image = "image=C:\\R\\.update\\staging\\b\\UpdateHelper.exe\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another version", "kaldo-update-lock-owner 2\npid=1\ncreated=1\n" + image},
      {"no header", "pid=1\ncreated=1\n" + image},
      // The numbers.
      {"pid zero", head + "pid=0\ncreated=1\n" + image},
      {"pid with a leading zero", head + "pid=01\ncreated=1\n" + image},
      {"pid with a sign", head + "pid=+1\ncreated=1\n" + image},
      {"pid above 32 bits", head + "pid=4294967296\ncreated=1\n" + image},
      {"pid empty", head + "pid=\ncreated=1\n" + image},
      {"created not a number", head + "pid=1\ncreated=x\n" + image},
      {"created above 64 bits", head + "pid=1\ncreated=18446744073709551616\n" + image},
      {"a space after a number", head + "pid=1 \ncreated=1\n" + image},
      // The lines.
      {"lines swapped", head + "created=1\npid=1\n" + image},
      {"a line missing", head + "pid=1\n" + image},
      {"a line twice", head + "pid=1\npid=1\ncreated=1\n" + image},
      {"no final newline", head + "pid=1\ncreated=1\nimage=C:\\R\\x.exe"},
      {"something after", head + "pid=1\ncreated=1\n" + image + "x"},
      {"carriage returns", "kaldo-update-lock-owner 1\r\npid=1\r\ncreated=1\r\n" + image},
      // The path.
      {"a relative image", head + "pid=1\ncreated=1\nimage=staging\\UpdateHelper.exe\n"},
      {"a drive-relative image", head + "pid=1\ncreated=1\nimage=C:UpdateHelper.exe\n"},
      {"an empty image", head + "pid=1\ncreated=1\nimage=\n"},
      {"a NUL in the image", head + "pid=1\ncreated=1\nimage=C:\\R\\a" + std::string(1, '\0') + "b.exe\n"},
      {"an image that is no UTF-8", head + "pid=1\ncreated=1\nimage=C:\\R\\\xff.exe\n"},
      {"too large", head + "pid=1\ncreated=1\nimage=C:\\" + std::string(kUpdateLockOwnerMaxBytes, 'a') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseUpdateLockOwner(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace kaldo
