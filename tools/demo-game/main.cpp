// The demo game: one window titled with the game's version, so that a demo
// shows which build the launcher installed and started. Closing the window
// ends it; KALDO_DEMO_GAME_EXIT_AFTER_MS ends it by itself (for unattended
// runs).

#include <windows.h>

#include <string>

#ifndef KALDO_DEMO_VERSION
#error "KALDO_DEMO_VERSION names the version the window shows"
#endif

namespace {

constexpr UINT_PTR kExitTimer = 1;
// The macro must expand to a string literal, because it is joined to the wide literal at compile
// time.
const std::wstring kTitle = L"Kaldo " KALDO_DEMO_VERSION;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint also validates the dirty region; without it Windows would keep sending
      // WM_PAINT.
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      const std::wstring text = L"Kaldo demo game, version " KALDO_DEMO_VERSION;
      // DT_VCENTER takes effect only together with DT_SINGLELINE.
      DrawTextW(dc, text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
      // Goes through WM_DESTROY, so a timed exit ends the message loop just as closing the window
      // does.
      if (wparam == kExitTimer) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = windowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour used as a class brush must be passed as its index plus one.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"KaldoDemoGame";
  if (!RegisterClassW(&window_class)) return 1;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, kTitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 480, 240, nullptr, nullptr, instance, nullptr);
  if (!window) return 2;
  ShowWindow(window, show);
  UpdateWindow(window);
  wchar_t exit_after[32];
  const DWORD n = GetEnvironmentVariableW(L"KALDO_DEMO_GAME_EXIT_AFTER_MS", exit_after, 32);
  // n excludes the terminator when the value fits: "1500" gives 4 and a 1.5 s timer. Unset gives
  // 0, and a value too long gives the needed size, above 32; both leave the window open until
  // closed.
  if (n > 0 && n < 32) SetTimer(window, kExitTimer, static_cast<UINT>(std::wcstoul(exit_after, nullptr, 10)), nullptr);
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on error, so both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
