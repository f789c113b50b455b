// The update lock: one name per place, held while owned, free once the
// owner let go or died.

#include "update/update_lock_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace kaldo {
namespace {

TEST(UpdateLockName, OnePlaceOneNameAnotherPlaceAnother) {
  const std::wstring name = updateLockNameFor(L"C:\\Games\\Kaldo");
  ASSERT_EQ(name.size(), kUpdateLockPrefix.size() + 16);
  EXPECT_EQ(name.substr(0, kUpdateLockPrefix.size()), kUpdateLockPrefix);
  EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef", kUpdateLockPrefix.size()), std::wstring::npos);

  for (const wchar_t* spelling : {L"c:\\games\\kaldo", L"C:\\GAMES\\KALDO", L"C:\\Games\\Kaldo\\",
                                  L"C:/Games/Kaldo", L"C:\\Games\\Kaldo\\\\"}) {
    SCOPED_TRACE(testing::Message() << "spelling " << std::string(spelling, spelling + wcslen(spelling)));
    EXPECT_EQ(updateLockNameFor(spelling), name);
  }
  for (const wchar_t* other : {L"C:\\Games\\Kaldo2", L"D:\\Games\\Kaldo", L"C:\\Games", L"C:\\Games\\Kaldo\\x"}) {
    SCOPED_TRACE(testing::Message() << "other " << std::string(other, other + wcslen(other)));
    EXPECT_NE(updateLockNameFor(other), name);
  }
  // A volume root keeps the separator that makes it one.
  EXPECT_NE(updateLockNameFor(L"C:\\"), updateLockNameFor(L"C:"));
}

// Whether another thread sees the lock held (the owner's own thread would
// take the mutex again: it is recursive).
bool heldSeenFromAnotherThread(const std::wstring& root) {
  return std::async(std::launch::async, [&] { return isUpdateLockHeld(root); }).get();
}

TEST(UpdateLock, HeldWhileOwnedFreeAfterReleaseOrTheOwnersEnd) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Game");
  test::makeDirectories(root);
  EXPECT_FALSE(heldSeenFromAnotherThread(root));
  {
    UpdateLock lock;
    ASSERT_EQ(lock.acquire(root, 0), UpdateLockOutcome::Acquired);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(heldSeenFromAnotherThread(root));
    EXPECT_TRUE(heldSeenFromAnotherThread(root + L"\\..\\Game"));
    // A second owner waits its time and gives up.
    auto second = std::async(std::launch::async, [&] {
      UpdateLock other;
      return other.acquire(root, 200);
    });
    EXPECT_EQ(second.get(), UpdateLockOutcome::Held);
    // Looking does not take it away.
    EXPECT_TRUE(heldSeenFromAnotherThread(root));
  }
  EXPECT_FALSE(heldSeenFromAnotherThread(root));

  // An owner that ends without letting go (a killed update program)
  // abandons the mutex: free for the next one.
  UpdateLock abandoned;
  std::thread([&] {
    // Not released on this thread: the thread's end abandons it.
    ASSERT_EQ(abandoned.acquire(root, 0), UpdateLockOutcome::Acquired);
  }).join();
  EXPECT_FALSE(heldSeenFromAnotherThread(root));
  UpdateLock next;
  EXPECT_EQ(next.acquire(root, 0), UpdateLockOutcome::Acquired);
}

}  // namespace
}  // namespace kaldo
