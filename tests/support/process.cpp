/*
 * Runs a child program to its end and collects its standard output through a pipe, next to small
 * helpers for paths and polling. In runProgram one thread drains the pipe while the caller waits
 * for the process, and the result is complete only after both have finished.
 */
#include "support/process.h"

#include <windows.h>

#include <thread>

namespace kaldo::test {
namespace {
// Backslashes are special only in front of a quote, so they are counted until the next character
// decides. Before a quote they are doubled and one more escapes it: one backslash and a quote
// become three backslashes and a quote.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled so that the closing quote is not escaped by a trailing backslash, as in C:\my dir\.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}
}  // namespace

std::wstring builtProgram(const std::wstring& file_name) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring dir(self, n);
  dir.erase(dir.find_last_of(L"\\/") + 1);
  return dir + file_name;
}

ProcessOutput runProgram(const std::wstring& program, const std::vector<std::wstring>& args, unsigned timeout_ms) {
  ProcessOutput result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return result;
  // The pipe was made with both ends inheritable, but the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  std::wstring cmd = quote(program);
  for (const auto& a : args) cmd += L" " + quote(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Under heavy load Wine now and then fails a start that succeeds a moment
  // later; a program that is really missing fails every attempt.
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    // Waits 500 ms before the second attempt and 1000 ms before the third.
    if (attempt > 0) Sleep(500u * attempt);
    ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi);
  }
  // Must be closed before reading: while this process holds a write end, ReadFile sees no end of
  // the pipe and the join would hang.
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!ok) {
    CloseHandle(read_end);
    return result;
  }
  result.started = true;
  // Reads during the wait, since a child that fills the pipe blocks until someone empties it.
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) result.out.append(buffer, got);
  });
  // A program killed at the time limit has started set and the exit code 0xDEAD.
  if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 0xDEAD);
  WaitForSingleObject(pi.hProcess, INFINITE);
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exit_code = code;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(read_end);
  return result;
}

std::wstring unixToWindowsPath(const std::string& unix_path) {
  std::wstring out = L"Z:";
  // Turns /tmp/a into Z:\tmp\a.
  for (char c : unix_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

bool waitUntil(const std::function<bool()>& done, unsigned timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  return true;
}

}  // namespace kaldo::test
