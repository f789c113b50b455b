/*
 * Checks how UniqueHandle treats the thread's last error when it gives up a handle. A fake close
 * function, steered by two globals, overwrites that error and reports success or failure as told.
 * Each test sets the globals, plants a known error, lets a handle go, then reads the error back.
 * The globals outlive a test, so a test that changes them must set them back or the next must set
 * its own.
 */
#include "base/unique_handle_win.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kaldo::win {
namespace {

// A close function that, like several Win32 close calls, writes the last
// error even when it succeeds; or fails with an error of its own.
DWORD g_close_error = ERROR_SUCCESS;
bool g_close_succeeds = true;
struct ScribblingTraits {
  // Zero means no handle, so the tests hold 7 and 8.
  static int invalid() noexcept { return 0; }
  static bool close(int) noexcept {
    SetLastError(g_close_error);
    return g_close_succeeds;
  }
};
using ScribblingHandle = UniqueHandle<int, ScribblingTraits>;

TEST(UniqueHandle, ASuccessfulCloseKeepsTheLastErrorOfTheCallBeforeIt) {
  test::TempDir dir;
  struct Case {
    const char* name;
    void (*close)();  // makes a handle, sets the last error to 183, then lets it go one way
  };
  const Case cases[] = {
      {"reset of a scribbling close", [] {
         // The close writes 6 over the planted 183 yet succeeds, so 183 must be put back
         // afterwards.
         g_close_error = ERROR_INVALID_HANDLE;
         g_close_succeeds = true;
         ScribblingHandle handle(7);
         SetLastError(ERROR_ALREADY_EXISTS);
         EXPECT_TRUE(handle.reset());
       }},
      {"destructor of a scribbling close", [] {
         g_close_error = ERROR_SUCCESS;
         g_close_succeeds = true;
         {
           ScribblingHandle handle(7);
           // Planted inside the scope, so that only the destructor runs between this and the
           // check.
           SetLastError(ERROR_ALREADY_EXISTS);
         }
       }},
      {"move assignment over a held scribbling handle", [] {
         g_close_error = ERROR_SUCCESS;
         g_close_succeeds = true;
         ScribblingHandle held(7);
         ScribblingHandle other(8);
         SetLastError(ERROR_ALREADY_EXISTS);
         // Closes 7 here; 8 is closed when held leaves scope, also before the check.
         held = std::move(other);
       }},
      {"receive over a held scribbling handle", [] {
         g_close_error = ERROR_SUCCESS;
         g_close_succeeds = true;
         ScribblingHandle held(7);
         SetLastError(ERROR_ALREADY_EXISTS);
         (void)held.receive();
       }},
      {"a real event", [] {
         KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
         ASSERT_TRUE(event);
         SetLastError(ERROR_ALREADY_EXISTS);
         EXPECT_TRUE(event.reset());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }

  // A real file handle.
  FileHandle file(CreateFileW(dir.sub(L"f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file);
  // Differs from the loop's 183, so a leftover value cannot pass.
  SetLastError(ERROR_FILE_EXISTS);
  EXPECT_TRUE(file.reset());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST(UniqueHandle, AFailedCloseReportsItsOwnError) {
  g_close_error = ERROR_INVALID_HANDLE;
  g_close_succeeds = false;
  ScribblingHandle handle(7);
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(handle.reset());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The handle is empty even after a failed close, so its destructor does not close 7 again.
  EXPECT_FALSE(handle.valid());
  g_close_succeeds = true;
  g_close_error = ERROR_SUCCESS;
}

TEST(UniqueHandle, ResettingAnEmptyHandleTouchesNothing) {
  ScribblingHandle empty;
  // Were close called for the empty handle, 183 would become 6.
  g_close_error = ERROR_INVALID_HANDLE;
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(empty.reset());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  g_close_error = ERROR_SUCCESS;
}

}  // namespace
}  // namespace kaldo::win
