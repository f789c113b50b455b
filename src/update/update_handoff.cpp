// Pure part of the hand-off: the command line, the image header
// bytes and the message tables. No <windows.h>.
#include "update/update_handoff.h"

namespace kaldo {

// Supplies the pure pieces the hand-off builds on: the message set of a flow, the command line,
// and two header tests used in sequence, where peHeaderOffset says where to read and
// isX64PeSignature judges the six bytes found there.
HandshakeMessages handshakeMessages(HandoffFlow flow) noexcept {
  if (flow == HandoffFlow::Repair) {
    return {"无法创建唯一的更新修复就绪事件", "UpdateHelper.exe 无法启动修复流程",
            "UpdateHelper.exe 在修复握手前退出，退出码 ", "等待 UpdateHelper.exe 修复握手超时"};
  }
  return {"无法创建唯一的更新助手就绪事件", "UpdateHelper.exe 无法启动", "UpdateHelper.exe 在准备完成前退出，退出码 ",
          "等待 UpdateHelper.exe 准备完成时超时"};
}

std::optional<std::uint32_t> peHeaderOffset(std::string_view first_bytes) noexcept {
  if (first_bytes.size() < 64 || first_bytes[0] != 'M' || first_bytes[1] != 'Z') return std::nullopt;
  std::uint32_t offset = 0;
  // The field is little-endian, so the loop starts at its top byte: 80 01 00 00 at 60 to 63 gives
  // 0x180. The unsigned cast keeps a byte such as 0x80 from being sign-extended over the upper
  // bits.
  for (int i = 3; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(first_bytes[60 + i]);
  if (offset > kMaxPeHeaderOffset) return std::nullopt;
  return offset;
}

bool isX64PeSignature(std::string_view header_bytes) noexcept {
  return header_bytes.size() >= 6 && header_bytes.substr(0, 4) == std::string_view("PE\0\0", 4) &&
         static_cast<unsigned char>(header_bytes[4]) == 0x64 && static_cast<unsigned char>(header_bytes[5]) == 0x86;
}

std::wstring updateProgramCommandLine(std::wstring_view program_file, std::wstring_view operation_file) {
  return commandLineFor(program_file, {L"--request", std::wstring(operation_file)});
}

}  // namespace kaldo
