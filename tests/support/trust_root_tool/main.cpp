// Adds a test root to the Wine prefix's local-machine Root store or removes
// it again, for scripts (the https end-to-end cycle, the demo) that cannot
// make the certificate-store calls themselves.
//
//   kaldo-test-trust-root add|remove|check ROOT.der
//
// Exit 0 done (check: the root is trusted), 1 failed (check: not trusted),
// 2 usage.

#include <cstdio>
#include <string>

#include "base/text.h"
#include "support/temp_dir.h"
#include "support/trusted_root.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: kaldo-test-trust-root add|remove|check ROOT.der\n", stderr);
    return 2;
  }
  const std::wstring command = argv[1];
  const std::string der = kaldo::test::readFile(argv[2]);
  if (der.empty()) {
    std::fprintf(stderr, "refused: %s cannot be read\n", kaldo::wideToUtf8(argv[2]).value_or("?").c_str());
    return 1;
  }
  std::string error;
  if (command == L"add") {
    error = kaldo::test::addTrustedRoot(der);
  } else if (command == L"remove") {
    error = kaldo::test::removeTrustedRoot(der);
  } else if (command == L"check") {
    error = kaldo::test::hasTrustedRoot(der) ? "" : "the root is not in the Root store";
  } else {
    std::fputs("usage: kaldo-test-trust-root add|remove|check ROOT.der\n", stderr);
    return 2;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "refused: %s\n", error.c_str());
    return 1;
  }
  std::printf("ok %s\n", kaldo::wideToUtf8(command).value_or("").c_str());
  return 0;
}
