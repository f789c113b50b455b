#include "net/request_watch_win.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace kaldo::net {
namespace {

using namespace std::chrono_literals;

int threadsOfThisProcess() {
  // A snapshot that fails is INVALID_HANDLE_VALUE, as a file handle.
  win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Request handles that are never sent: the watch only needs their handles.
struct Requests {
  win::WinHttpHandle session{WinHttpOpen(L"kaldo-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0)};
  win::WinHttpHandle connection{WinHttpConnect(session.get(), L"127.0.0.1", 9, 0)};
  std::vector<win::WinHttpHandle> handles;

  explicit Requests(int count) {
    for (int i = 0; i < count; ++i) {
      handles.emplace_back(WinHttpOpenRequest(connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    }
  }
};

// A download run watches every request it makes: one thread must serve them
// all, and each request ends on its own condition only.
TEST(RequestWatch, OneWatcherThreadEndsExactlyTheRequestsWhoseConditionHolds) {
  constexpr int kCount = 32;
  Requests requests(kCount);
  for (const auto& handle : requests.handles) ASSERT_TRUE(handle);
  std::vector<std::atomic<bool>> end(kCount);
  const int threads_before = threadsOfThisProcess();
  {
    RequestWatcher watcher;
    std::vector<std::unique_ptr<RequestWatch>> watches;
    for (int i = 0; i < kCount; ++i) {
      watches.push_back(std::make_unique<RequestWatch>(watcher, requests.handles[i], [&end, i] { return end[i].load(); }));
    }
    EXPECT_LE(threadsOfThisProcess() - threads_before, 1) << "a thread per watched request";

    for (int i = 0; i < kCount; i += 2) end[i] = true;
    EXPECT_TRUE(waitFor(
        [&] {
          for (int i = 0; i < kCount; i += 2) {
            if (!watches[i]->ended()) return false;
          }
          return true;
        },
        2s));
    std::this_thread::sleep_for(150ms);  // three more rounds of the watcher
    for (int i = 1; i < kCount; i += 2) EXPECT_FALSE(watches[i]->ended()) << i;

    watches.clear();
    // The watch closed the ended handles and took them out of their owners;
    // the others are still the owners' to use and close.
    for (int i = 0; i < kCount; ++i) {
      if (i % 2 == 0) {
        EXPECT_FALSE(requests.handles[i]) << i;
      } else {
        DWORD value = 0;
        DWORD size = sizeof value;
        EXPECT_TRUE(requests.handles[i]) << i;
        EXPECT_TRUE(WinHttpQueryOption(requests.handles[i].get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &value, &size))
            << i;
      }
    }
  }
}

TEST(RequestWatch, AWatchOfItsOwnEndsItsRequestAndAWatchWithoutConditionDoesNothing) {
  Requests requests(2);
  std::atomic<bool> end{false};
  {
    RequestWatch own(requests.handles[0], [&end] { return end.load(); });
    RequestWatch none(requests.handles[1], {});
    end = true;
    EXPECT_TRUE(waitFor([&] { return own.ended(); }, 2s));
    EXPECT_FALSE(none.ended());
  }
  EXPECT_FALSE(requests.handles[0]);
  EXPECT_TRUE(requests.handles[1]);
}

}  // namespace
}  // namespace kaldo::net
