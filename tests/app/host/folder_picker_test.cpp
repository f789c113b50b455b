// The real folder dialog of the platform, answered through its window, and
// watched through a wrapper that forwards every call to it.

#include "app/host/folder_picker_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog_driver.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// Forwards every call to the real dialog and notes the set-up calls.
class WatchedDialog final : public IFileOpenDialog {
 public:
  // Takes over the caller's one reference on the real dialog, without an AddRef, and gives it back
  // when the wrapper's own count falls to zero.
  explicit WatchedDialog(IFileOpenDialog* inner) : inner_(inner) {}

  // Names in the order of the calls. Each is noted before the call is forwarded, so a call that
  // fails is listed too. Plain pass-through methods such as SetFileTypeIndex leave no entry.
  std::vector<std::string> calls;
  FILEOPENDIALOGOPTIONS options_read = 0;
  FILEOPENDIALOGOPTIONS options_set = 0;
  std::wstring title;
  std::wstring ok_label;
  HWND show_owner = nullptr;
  // A failure code here makes Show return it without opening a window, though the call is still
  // noted.
  HRESULT fail_show_with = S_OK;  // S_OK: forward Show

  // IUnknown: the wrapper lives on the test's stack; only the inner object
  // is reference-counted for real.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // The wrapper answers for the interfaces it implements itself, so a caller that asks for one
    // of them again stays on the watched object.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IModalWindow) || IsEqualIID(riid, IID_IFileDialog) ||
        IsEqualIID(riid, IID_IFileOpenDialog)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    // Any other interface comes straight from the real dialog, so calls made through it are not
    // noted.
    return inner_->QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    // The last Release gives back the real dialog but does not delete the wrapper, because the
    // test owns that and still reads its fields. No forwarding method may be called after this
    // point.
    if (left == 0) {
      released = true;
      inner_->Release();
    }
    return left;
  }
  bool released = false;

  HRESULT STDMETHODCALLTYPE Show(HWND owner) override {
    calls.push_back("Show");
    show_owner = owner;
    if (FAILED(fail_show_with)) return fail_show_with;
    return inner_->Show(owner);
  }
  HRESULT STDMETHODCALLTYPE SetFileTypes(UINT n, const COMDLG_FILTERSPEC* specs) override {
    calls.push_back("SetFileTypes");
    return inner_->SetFileTypes(n, specs);
  }
  HRESULT STDMETHODCALLTYPE SetFileTypeIndex(UINT i) override { return inner_->SetFileTypeIndex(i); }
  HRESULT STDMETHODCALLTYPE GetFileTypeIndex(UINT* i) override { return inner_->GetFileTypeIndex(i); }
  HRESULT STDMETHODCALLTYPE Advise(IFileDialogEvents* events, DWORD* cookie) override {
    return inner_->Advise(events, cookie);
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override { return inner_->Unadvise(cookie); }
  HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS options) override {
    calls.push_back("SetOptions");
    // Holds what the caller asked for, whether or not the real dialog accepts it.
    options_set = options;
    return inner_->SetOptions(options);
  }
  HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* options) override {
    calls.push_back("GetOptions");
    const HRESULT result = inner_->GetOptions(options);
    // Copied only on success, since a failed call need not have written a usable value.
    if (SUCCEEDED(result)) options_read = *options;
    return result;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultFolder(IShellItem* item) override {
    calls.push_back("SetDefaultFolder");
    return inner_->SetDefaultFolder(item);
  }
  HRESULT STDMETHODCALLTYPE SetFolder(IShellItem* item) override {
    calls.push_back("SetFolder");
    return inner_->SetFolder(item);
  }
  HRESULT STDMETHODCALLTYPE GetFolder(IShellItem** item) override { return inner_->GetFolder(item); }
  HRESULT STDMETHODCALLTYPE GetCurrentSelection(IShellItem** item) override {
    return inner_->GetCurrentSelection(item);
  }
  HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR name) override {
    calls.push_back("SetFileName");
    return inner_->SetFileName(name);
  }
  HRESULT STDMETHODCALLTYPE GetFileName(LPWSTR* name) override { return inner_->GetFileName(name); }
  HRESULT STDMETHODCALLTYPE SetTitle(LPCWSTR text) override {
    calls.push_back("SetTitle");
    title = text;
    return inner_->SetTitle(text);
  }
  HRESULT STDMETHODCALLTYPE SetOkButtonLabel(LPCWSTR text) override {
    calls.push_back("SetOkButtonLabel");
    ok_label = text;
    return inner_->SetOkButtonLabel(text);
  }
  HRESULT STDMETHODCALLTYPE SetFileNameLabel(LPCWSTR text) override {
    calls.push_back("SetFileNameLabel");
    return inner_->SetFileNameLabel(text);
  }
  HRESULT STDMETHODCALLTYPE GetResult(IShellItem** item) override {
    calls.push_back("GetResult");
    return inner_->GetResult(item);
  }
  HRESULT STDMETHODCALLTYPE AddPlace(IShellItem* item, FDAP where) override { return inner_->AddPlace(item, where); }
  HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR text) override { return inner_->SetDefaultExtension(text); }
  HRESULT STDMETHODCALLTYPE Close(HRESULT result) override { return inner_->Close(result); }
  HRESULT STDMETHODCALLTYPE SetClientGuid(REFGUID guid) override { return inner_->SetClientGuid(guid); }
  HRESULT STDMETHODCALLTYPE ClearClientData() override { return inner_->ClearClientData(); }
  HRESULT STDMETHODCALLTYPE SetFilter(IShellItemFilter* filter) override { return inner_->SetFilter(filter); }
  HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** items) override { return inner_->GetResults(items); }
  HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray** items) override {
    return inner_->GetSelectedItems(items);
  }

 private:
  IFileOpenDialog* inner_;
  // Starts at zero, not one: whoever hands the wrapper out must call AddRef for the receiver.
  ULONG references_ = 0;
};

// Gives each test a COM apartment and a hidden owner window. The owner has no WS_VISIBLE style, so
// nothing but the dialog appears on the display.
class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(com));
    // Set only after success, which includes S_FALSE for an apartment that was already
    // initialised; that result needs its CoUninitialize as well.
    com_ready_ = true;
    owner_ = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner_, nullptr) << "no window without a display";
  }
  // Runs even when an assertion in SetUp has failed, so each step checks that its counterpart
  // happened. The window goes before the apartment.
  void TearDown() override {
    if (owner_ != nullptr) DestroyWindow(owner_);
    if (com_ready_) CoUninitialize();
  }

  // The real dialog inside a watched wrapper; the wrapper outlives the call.
  FileOpenDialogFactory watched(WatchedDialog*& slot, std::unique_ptr<WatchedDialog>& keep) {
    // Both variables are captured by reference and must outlive the factory. Each successful call
    // replaces the wrapper in keep, so one factory serves one dialog at a time.
    return [&slot, &keep](IFileOpenDialog** out) {
      IFileOpenDialog* real = nullptr;
      const HRESULT created = createSystemFileOpenDialog(&real);
      // slot stays null on this path, which is why the tests assert on it before they look at the
      // calls.
      if (FAILED(created)) return created;
      keep = std::make_unique<WatchedDialog>(real);
      slot = keep.get();
      // This reference belongs to the receiver of the pointer: the count goes from 0 to 1, and the
      // receiver's single Release brings it back to 0 and sets released.
      keep->AddRef();
      *out = keep.get();
      return S_OK;
    };
  }

  HWND owner_ = nullptr;
  bool com_ready_ = false;
};

TEST_F(FolderPickerTest, SetsUpTheDialogForExistingFileSystemFolders) {
  WatchedDialog* dialog = nullptr;
  std::unique_ptr<WatchedDialog> keep;
  // The driver has to exist before the picker is called, because Show is modal and returns only
  // once the dialog has been closed.
  DialogDriver driver(kInstallFolderDialogTitle, DialogDriver::press(IDCANCEL));
  EXPECT_EQ(pickInstallFolder(owner_, watched(dialog, keep)), std::nullopt);
  ASSERT_TRUE(driver.seen().shown);
  ASSERT_NE(dialog, nullptr);

  // The whole list is compared, so an extra set-up call fails the test, and so does a GetResult
  // after the player cancelled.
  EXPECT_EQ(dialog->calls,
            (std::vector<std::string>{"GetOptions", "SetOptions", "SetTitle", "SetOkButtonLabel", "Show"}));
  // The dialog's own options are kept; exactly the three flags are added.
  EXPECT_EQ(dialog->options_set, dialog->options_read | 0x860u);
  // The mask is the bits 0x800, 0x40 and 0x20. A dialog that starts with 0x8 has to end with
  // 0x868: its own bit kept and the three added.
  EXPECT_EQ(dialog->options_set & 0x860u, 0x860u);
  EXPECT_EQ(dialog->title, L"选择卡朵游戏安装目录");
  EXPECT_EQ(dialog->ok_label, L"选择此目录");
  EXPECT_EQ(dialog->show_owner, owner_);
  EXPECT_TRUE(dialog->released) << "the dialog object must be released";

  // What the player sees.
  EXPECT_EQ(driver.seen().caption, L"选择卡朵游戏安装目录");
  // Read from the window itself, whereas the checks on the wrapper show only what was passed to
  // the dialog.
  EXPECT_EQ(driver.seen().ok_label, L"选择此目录");
}

TEST_F(FolderPickerTest, ReturnsTheChosenFolder) {
  TempDir dir;
  // A space and non-ASCII characters in the name show that the path comes back unchanged.
  const std::wstring chosen = dir.sub(L"游戏 目录");
  makeDirectories(chosen);
  WatchedDialog* dialog = nullptr;
  std::unique_ptr<WatchedDialog> keep;
  DialogDriver driver(kInstallFolderDialogTitle, DialogDriver::choose(chosen));
  const auto picked = pickInstallFolder(owner_, watched(dialog, keep));
  ASSERT_TRUE(driver.seen().shown);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, chosen);
  ASSERT_NE(dialog, nullptr);
  // The result is fetched after Show has succeeded, and nothing that is noted follows it.
  EXPECT_EQ(dialog->calls.back(), "GetResult");
  EXPECT_TRUE(dialog->released);
}

// Covers three ways to end without a folder: a factory that fails, an empty factory, and a real
// dialog whose Show fails. Each has to give nullopt.
TEST_F(FolderPickerTest, NothingWhenTheDialogCannotBeMadeOrShown) {
  EXPECT_EQ(pickInstallFolder(owner_, [](IFileOpenDialog** out) {
              *out = nullptr;
              return E_OUTOFMEMORY;
            }),
            std::nullopt);
  EXPECT_EQ(pickInstallFolder(owner_, FileOpenDialogFactory{}), std::nullopt);

  WatchedDialog* dialog = nullptr;
  std::unique_ptr<WatchedDialog> keep;
  const auto factory = watched(dialog, keep);
  const auto failing = [&](IFileOpenDialog** out) {
    const HRESULT created = factory(out);
    // The wrapper exists only after the factory has run, so the failure is planted here, before
    // the picker gets the pointer and can call Show.
    if (SUCCEEDED(created)) dialog->fail_show_with = E_FAIL;
    return created;
  };
  EXPECT_EQ(pickInstallFolder(owner_, failing), std::nullopt);
  ASSERT_NE(dialog, nullptr);
  // Show as the last entry proves that no result was requested after the failure; the release must
  // still happen on this path.
  EXPECT_EQ(dialog->calls.back(), "Show");
  EXPECT_TRUE(dialog->released);
}

}  // namespace
}  // namespace kaldo::test
