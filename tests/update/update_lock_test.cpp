// The update lock: one name per place, held while owned, free once the
// owner let go or died.

#include "update/update_lock_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/path_rules.h"
#include "base/process.h"
#include "install/game_process_win.h"
#include "support/install_support.h"
#include "support/lock_holder.h"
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

// Whoever can create a name of the session can hold a mutex of the lock's
// name; only an update program run from the staging area, named by the
// owner record, makes the launcher wait.
TEST(UpdateLock, AHeldMutexIsBelievedOnlyWhileItsRecordedOwnerRunsFromTheStagingArea) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Game \u6e38\u620f");
  const std::wstring owner_file = root + L"\\.update\\update-lock-owner";
  // A record naming this very process: alive, its creation time and image
  // right, but no update program.
  const auto self = runningProgramPath();
  ASSERT_TRUE(self.has_value());
  const std::string self_record =
      formatUpdateLockOwner({GetCurrentProcessId(), processCreationTime(GetCurrentProcess()), *self});

  struct Case {
    const char* name;
    std::function<std::unique_ptr<test::LockHolder>()> hold;
    bool believed;
  } cases[] = {
      {"an update program from the staging area",
       [&] { return std::make_unique<test::LockHolder>(test::LockHolder::taking(root, L"build-2")); }, true},
      {"the same program run from elsewhere",
       [&] { return std::make_unique<test::LockHolder>(test::LockHolder::taking(root)); }, false},
      {"a plain mutex of the lock's name",
       [&] { return std::make_unique<test::LockHolder>(test::LockHolder::forging(updateLockNameForRoot(root))); },
       false},
      {"a plain mutex beside a record naming a live process that is no update program",
       [&] {
         test::writeFile(owner_file, self_record);
         return std::make_unique<test::LockHolder>(test::LockHolder::forging(updateLockNameForRoot(root)));
       },
       false},
      {"a plain mutex beside the record an ended update program left",
       [&] {
         std::string left;
         {
           test::LockHolder ended = test::LockHolder::taking(root, L"build-2");
           left = test::readFile(owner_file);
         }
         // Its program file stays in the staging area; only its process is gone.
         test::writeFile(owner_file, left);
         return std::make_unique<test::LockHolder>(test::LockHolder::forging(updateLockNameForRoot(root)));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::makeDirectories(root + L"\\.update");
    {
      const auto holder = c.hold();
      ASSERT_TRUE(holder->holding());
      EXPECT_TRUE(isUpdateLockHeld(root));
      EXPECT_EQ(isUpdateProgramAlive(root), c.believed);
      if (c.believed) {
        const auto record = parseUpdateLockOwner(test::readFile(owner_file));
        ASSERT_TRUE(record.has_value()) << "no owner record";
        EXPECT_EQ(record->pid, holder->pid());
        EXPECT_TRUE(isSamePath(record->image_path, root + L"\\.update\\staging\\build-2\\UpdateHelper.exe"));
      }
    }
    EXPECT_FALSE(isUpdateLockHeld(root));
    EXPECT_FALSE(isUpdateProgramAlive(root));
    DeleteFileW(owner_file.c_str());
  }
  // A holder lets go of its record with the lock.
  { test::LockHolder holder = test::LockHolder::taking(root, L"build-2"); }
  EXPECT_FALSE(test::fileExists(owner_file));
}

}  // namespace
}  // namespace kaldo
