/*
 * Runs the doctor's command line: picks a command by the first argument, passes it the rest in
 * UTF-8 and returns its result as the exit code. The command table is filled by Registration
 * objects during static initialisation, before wmain looks a name up. Results go to standard
 * output through printLine, usage and exception texts to standard error.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>

#include "base/dll_search.h"
#include "base/file_io.h"
#include "base/text.h"
#include "doctor/doctor.h"
#include "trust/launcher_version.h"
#include "trust/release_key.h"

namespace kaldo::doctor {
namespace {
// Built on the first call, so a Registration in another source file can add its command whatever
// the order of static initialisation.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}
}  // namespace

Registration::Registration(Command command) { registry().push_back(std::move(command)); }

const std::vector<Command>& commands() { return registry(); }

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<std::string> readAtMost(const std::string& utf8_path, std::size_t limit) {
  const auto wide = utf8ToWide(utf8_path);
  if (!wide) return std::nullopt;
  FileReadResult read = readFileBounded(*wide, limit);
  // TooLarge still hands over the bytes read, so the caller sees the excess itself.
  if (!read.ok() && read.outcome != FileReadOutcome::TooLarge) return std::nullopt;
  return std::move(read.bytes);
}

namespace {
int usage() {
  std::string text = "usage: kaldo-doctor COMMAND ARGS...\ncommands:";
  for (const auto& c : commands()) text += std::string("\n  ") + c.name + " " + c.usage;
  std::fprintf(stderr, "%s\n", text.c_str());
  return kExitUsage;
}
}  // namespace
}  // namespace kaldo::doctor

int wmain(int argc, wchar_t** argv) {
  using namespace kaldo::doctor;
  if (!kaldo::restrictDllSearchToSystemFolder()) return kExitUsage;
  // Lines end in a bare line feed, as support scripts compare them.
  _setmode(_fileno(stdout), _O_BINARY);
  try {
    if (argc < 2) {
      // Support staff learn which version and keys the player's launcher has.
      printLine("launcher version: " + std::string(kaldo::launcherVersion()));
      for (const auto& key : kaldo::builtInReleaseKeys()) printLine("release key: " + std::string(key.key_id));
      if (kaldo::releaseKeyIsDevelopmentKey()) {
        printLine("DEVELOPMENT BUILD: trusts the published development key; it must not be shipped");
      }
      return usage();
    }
    Args args;
    // For "path same A B" the command gets same, A and B. An argument that does not convert
    // becomes empty text, so the later ones keep their positions.
    for (int i = 2; i < argc; ++i) {
      auto utf8 = kaldo::wideToUtf8(argv[i]);
      args.push_back(utf8.value_or(std::string()));
    }
    auto name = kaldo::wideToUtf8(argv[1]).value_or(std::string());
    for (const auto& c : commands()) {
      if (name == c.name) return c.run(args);
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kaldo-doctor: %s\n", e.what());
    return kExitUsage;
  } catch (...) {
    return kExitUsage;
  }
}
