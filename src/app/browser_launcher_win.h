#pragma once
// Finding and starting the browser that shows the page: the program named by
// KALDO_PAGE_BROWSER when that variable is set (it gets the launch URL as its
// only argument), otherwise Microsoft Edge in app mode when installed,
// otherwise the default browser. Reads the environment and the registry;
// any thread.

#include <optional>
#include <string>

namespace kaldo {

enum class BrowserKind { Named, Edge, Default };

struct Browser {
  BrowserKind kind;
  std::wstring program;  // empty for the default browser
};

// Absent when no browser is found. The variable names a program on purpose:
// when it names a missing file the page is not opened somewhere else instead.
[[nodiscard]] std::optional<Browser> findBrowser();

// Starts the browser on the URL; false when it could not be started.
[[nodiscard]] bool openBrowser(const Browser& browser, const std::wstring& url);

}  // namespace kaldo
