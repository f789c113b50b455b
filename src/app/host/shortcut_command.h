#pragma once
// The desktop-shortcut command: synchronous on the UI thread, no guard.

#include <string>

#include "app/page/page_sink.h"

namespace kaldo {

void createShortcut(const std::wstring& launcher_dir, PageSink& page);

}  // namespace kaldo
