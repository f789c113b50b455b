// A download run raced by a process that swaps its staged folder for a link
// to an outside folder and back, as fast as it can, while files are
// downloaded into it and installed files are hard-linked into it: nothing
// outside changes, no second name of an installed file appears there, and
// every file the run reported as staged is below the root with its bytes.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "net/download_session_win.h"
#include "net/download_tree_win.h"
#include "net/installed_reuse.h"
#include "net/verified_download_win.h"
#include "support/folder_swapper.h"
#include "support/http_test_server.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

using test::FolderSwapper;

// The handler compares each request target with this path, and the downloads send it as their
// download_path. The two must stay the same text: a target that does not match gets the content at
// once, without the redirect.
constexpr char kEndpoint[] = "/software-update/v1/builds/b-1/files/0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
// Every third file is staged from the installed copy and the others are downloaded: 50 copies and
// 100 downloads.
constexpr int kFiles = 150;

// The parameter says which side does the swapping, so the same race runs once for each.
class DownloadRace : public ::testing::TestWithParam<FolderSwapper::Side> {};

TEST_P(DownloadRace, NothingOutsideChangesAndEveryStagedFileIsBelowTheRoot) {
  const std::string content = test::randomBytes(3000, 31);
  test::HttpTestServer server;
  // A download takes two requests: the endpoint answers 302 to /objects/o, and that target, not
  // being kEndpoint, gets the content. The lambda refers to content, which is declared before the
  // server and so outlives it.
  server.setHandler([&](const test::ReceivedRequest& r) {
    if (r.target == kEndpoint) return test::reply(302, "", {{"Location", server.origin() + "/objects/o"}});
    return test::reply(200, content);
  });
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Game");
  const std::wstring data = root + L"\\.update\\staging\\b-2\\data";
  const std::wstring outside = dir.sub(L"outside");
  test::writeFile(outside + L"\\document.txt", "a player's document");
  // The installed file has the bytes the server sends, so one comparison with content serves for
  // staged files of both kinds.
  test::writeFile(root + L"\\data\\installed.pak", content);
  test::makeDirectories(data);
  test::makeDirectories(dir.sub(L"swapper"));

  DownloadSession session;
  DownloadTree folders;
  CancellationToken token;
  // The run proves and holds its folder before the race begins, as a
  // launcher run does with its first file.
  ASSERT_NE(folders.at(root), nullptr);
  ASSERT_NE(folders.folder(L".update\\staging\\b-2\\data"), nullptr);
  FolderSwapper swapper(GetParam(), {data}, outside, dir.sub(L"swapper"));
  const std::string why = swapper.start();
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);

  // The messages a download may end with when it meets the swapped folder. A failure with any
  // other text fails the test.
  static const std::set<std::string> kRefusals = {
      "download directory could not be created", "verified download could not be promoted",
      "partial download file could not be opened", "staged file could not be replaced"};
  std::set<std::wstring> staged;
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring name = L"f" + std::to_wstring(i) + L".pak";
    // Takes i = 2, 5, 8 and so on up to 149, so that links and downloads alternate through the
    // whole race.
    if (i % 3 == 2) {
      InstalledCopyRequest copy;
      copy.install_root = root;
      copy.installed = root + L"\\data\\installed.pak";
      copy.size_bytes = content.size();
      copy.sha256 = test::sha256Hex(content);
      copy.staged = data + L"\\" + name;
      // Any outcome but NotReusable counts as a claim that the file is staged, and the end of the
      // test holds the run to it. A refused copy is simply not recorded.
      if (stageInstalledFile(*folders.at(root), copy) != ReuseOutcome::NotReusable) staged.insert(name);
      continue;
    }
    FileDownloadRequest r;
    r.base_url = server.origin();
    r.file.file_id = "0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
    r.file.relative_path = "data/f.pak";
    r.file.size_bytes = content.size();
    r.file.sha256 = test::sha256Hex(content);
    r.file.required = true;
    r.file.download_path = kEndpoint;
    r.destination = data + L"\\" + name;
    r.within = root;
    r.allow_http_localhost = true;
    const DownloadResult result = downloadVerifiedFile(session, folders, r, token, nullptr);
    if (result.status == DownloadStatus::Completed) {
      staged.insert(name);
    } else {
      EXPECT_EQ(kRefusals.count(result.message), 1u) << result.message;
    }
  }
  // The swapping has to end before the checks, because they read the staged files through the same
  // data path.
  const FolderSwapper::Count count = swapper.stop();
  std::printf("race %s: %llu swaps, %llu refused; %zu of %d files staged\n",
              GetParam() == FolderSwapper::Side::kOutsideWine ? "from outside Wine" : "as a Windows process",
              static_cast<unsigned long long>(count.swaps), static_cast<unsigned long long>(count.refused),
              staged.size(), kFiles);

  // A download that went through the link, or a hard link made there, would show up as another
  // name in this list.
  EXPECT_EQ(test::namesInFolder(outside), std::vector<std::wstring>{L"document.txt"});
  EXPECT_EQ(test::readFile(outside + L"\\document.txt"), "a player's document");
  // A hard link shares its bytes with the installed file, so a write through a staged name would
  // show here. EXPECT_TRUE keeps 3000 random bytes out of a failure message.
  EXPECT_TRUE(test::readFile(root + L"\\data\\installed.pak") == content);
  for (const std::wstring& name : staged) {
    EXPECT_TRUE(test::readFile(data + L"\\" + name) == content) << "staged but not below the root: " << name.c_str();
  }
}

// GoogleTest takes only letters, digits and underscores in these names, hence the joined words.
INSTANTIATE_TEST_SUITE_P(Sides, DownloadRace,
                         ::testing::Values(FolderSwapper::Side::kOutsideWine, FolderSwapper::Side::kWindowsProcess),
                         [](const ::testing::TestParamInfo<FolderSwapper::Side>& info) {
                           return info.param == FolderSwapper::Side::kOutsideWine ? std::string("FromOutsideWine")
                                                                                   : std::string("AsAWindowsProcess");
                         });

}  // namespace
}  // namespace kaldo::download
