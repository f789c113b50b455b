#pragma once
// Waiting on the UI thread's own queue instead of on time: whatever was
// posted to this thread (to any of its windows) before the call has been
// dispatched when it returns, since posted messages leave in the order they
// came. A check that something did not happen is sound after it when that
// something would have been posted first.

#include <windows.h>

namespace kaldo::test {

// Dispatches until a marker posted behind everything queued comes out, then
// what is left without waiting (a WM_QUIT, which comes out only when nothing
// else is queued, is taken and noted). False when the marker could not be
// posted or did not come out within timeout_ms, which only a hung handler
// explains.
inline bool dispatchQueuedMessages(bool* quit_seen = nullptr, DWORD timeout_ms = 60000) {
  constexpr UINT kMarker = WM_APP + 0x3F3F;
  if (!PostThreadMessageW(GetCurrentThreadId(), kMarker, 0, 0)) return false;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  bool marker_seen = false;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.hwnd == nullptr && message.message == kMarker) {
        marker_seen = true;
        continue;
      }
      if (message.message == WM_QUIT) {
        if (quit_seen != nullptr) *quit_seen = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (marker_seen) return true;
    if (GetTickCount64() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

}  // namespace kaldo::test
