// state.json: every refusal carries one of the fixed messages, the disk check
// is asked only about declarations that passed their own checks, and an
// accepted state declares its entry point among bounded, unique files.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/relative_path.h"
#include "fuzz_check.h"
#include "install/install_state.h"

namespace {

bool isFixedMessage(std::string_view message) {
  for (std::string_view known : {
           "install state is missing or invalid",
           "install state values are invalid",
           "installed file declaration is invalid",
           "installed file values are invalid",
           "an installed file is missing or has the wrong size",
           "install entrypoint is not declared",
       }) {
    if (message == known) return true;
  }
  return false;
}

// Stands in for the disk: a file of 13 bytes is "missing".
constexpr std::uint64_t kMissingSize = 13;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t asked = 0;
  const kaldo::InstallStateResult result =
      kaldo::parseInstallState(bytes, [&asked](const std::string& relative_path, std::uint64_t size_bytes) {
        ++asked;
        KALDO_FUZZ_CHECK(kaldo::isSafeRelativePath(relative_path));
        KALDO_FUZZ_CHECK(size_bytes >= 1 && size_bytes <= kaldo::kInstalledFileMaxBytes);
        return size_bytes != kMissingSize;
      });
  KALDO_FUZZ_CHECK(result.entry_path.empty());
  if (!result.ok) {
    KALDO_FUZZ_CHECK(isFixedMessage(result.message));
    return 0;
  }
  const kaldo::InstallState& state = result.state;
  KALDO_FUZZ_CHECK(result.message.empty());
  KALDO_FUZZ_CHECK(kaldo::isValidBuildId(state.build_id) && kaldo::isValidAppVersion(state.app_version));
  KALDO_FUZZ_CHECK(!state.files.empty() && state.files.size() <= kaldo::kInstallStateMaxFiles);
  KALDO_FUZZ_CHECK(asked == state.files.size());
  bool entry_declared = false;
  std::set<std::string> folded;
  for (const auto& file : state.files) {
    KALDO_FUZZ_CHECK(file.size_bytes != kMissingSize);
    KALDO_FUZZ_CHECK(kaldo::isLowerHexSha256(file.sha256));
    std::string lower = file.relative_path;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    KALDO_FUZZ_CHECK(folded.insert(lower).second);
    entry_declared = entry_declared || file.relative_path == state.entrypoint;
  }
  KALDO_FUZZ_CHECK(entry_declared);
  return 0;
}
