#pragma once
// Finding and starting the browser that shows the page: the program named by
// KALDO_PAGE_BROWSER when that variable is set (it gets the launch URL as its
// only argument), otherwise Microsoft Edge in app mode when installed,
// otherwise the default browser. Reads the environment and the registry;
// any thread.

#include <optional>
#include <string>
#include <vector>

#include "app/host/browser_process_win.h"

namespace kaldo {

enum class BrowserKind { Named, Edge, Default };

struct Browser {
  BrowserKind kind;
  std::wstring program;  // empty for the default browser
};

// Absent when no browser is found. The variable names a program on purpose:
// when it names a missing file the page is not opened somewhere else instead.
[[nodiscard]] std::optional<Browser> findBrowser();

// Starts the browser on the URL; false when it could not be started. A named
// program or Edge becomes `process`; the default browser is the shell's.
// Edge gets the address with "#caption=browser": its app window draws the
// caption, so the page leaves its own title bar out.
[[nodiscard]] bool openBrowser(const Browser& browser, const std::wstring& url, BrowserProcess& process);

// Microsoft Edge in app mode with a profile of the launcher's own, Chinese
// interface, no first-run, default-browser or translation prompts, and the
// launcher's window size, one element per argument.
[[nodiscard]] std::vector<std::wstring> edgeArguments(const std::wstring& url, const std::wstring& profile_dir);

// %LOCALAPPDATA%\KaldoLauncher\BrowserProfile; empty when the folder of the
// user's local application data is unknown.
[[nodiscard]] std::wstring browserProfileDirectory();

}  // namespace kaldo
