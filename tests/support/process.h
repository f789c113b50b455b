#pragma once
// Runs a child program and captures its standard output, for tests of the
// command-line tools.

#include <functional>
#include <string>
#include <vector>

namespace kaldo::test {

struct ProcessOutput {
  unsigned long exit_code = 0xFFFFFFFF;
  std::string out;  // standard output as bytes (UTF-8 from our tools)
  bool started = false;
};

// Full path of a program built into the same folder as the test executable.
std::wstring builtProgram(const std::wstring& file_name);

// Quotes each argument for CommandLineToArgvW and waits for the program.
ProcessOutput runProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                         unsigned timeout_ms = 60000);

// Asks done every 20 ms until it holds (true) or timeout_ms passed (false):
// for an event another process reports only through a file it writes. The
// limit only ends a hang; it is never how long something takes.
bool waitUntil(const std::function<bool()>& done, unsigned timeout_ms);

// Windows path of a Unix path (Z:\...), for Linux programs started under Wine.
std::wstring unixToWindowsPath(const std::string& unix_path);

}  // namespace kaldo::test
