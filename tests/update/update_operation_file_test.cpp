// Operation files read from the disk.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "update/operation_fixtures.h"
#include "update/update_operation.h"

namespace kaldo {
namespace {

using test::baseDocument;

constexpr const char* kSchema = "request JSON does not match schema v1/v2/v3";

std::string text(const Json& doc) { return doc.dump(); }

TEST(LoadOperation, ReadsBoundedFiles) {
  test::TempDir dir;
  // The file carries the operation id of the base document as its name. parseOperation refuses a
  // path that names another id, so a different name here would turn the two valid cases into
  // identity failures.
  const std::wstring path = dir.sub(L"0f8fad5b-d9cb-469f-a165-70867728950e.json");
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    const char* message;
  } cases[] = {
      {"valid", text(baseDocument()), true, ""},
      {"empty", "", false, "request file is missing or exceeds its size limit"},
      {"3,145,729 bytes", std::string(3145729, ' '), false, "request file is missing or exceeds its size limit"},
      {"3,145,728 bytes of spaces", std::string(3145728, ' '), false, kSchema},
      {"valid with spaces up to the limit",
       text(baseDocument()) + std::string(3145728 - text(baseDocument()).size(), ' '), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one path, each replacing the content before it. The limit of 3 * 1024 * 1024
    // = 3145728 bytes is inclusive: that many spaces reach the JSON check, one byte more fails on
    // size.
    test::writeFile(path, c.content);
    const auto r = loadOperation(path);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
  }
  const auto missing = loadOperation(dir.sub(L"6a2f41a3-c54c-4b3e-9d2f-8c1e4a7b9d10.json"));
  EXPECT_EQ(missing.message, "request file is missing or exceeds its size limit");
  // A folder must come back as a failed load; its message is left open.
  const auto directory = loadOperation(dir.path());
  EXPECT_FALSE(directory.ok);
}

}  // namespace
}  // namespace kaldo
