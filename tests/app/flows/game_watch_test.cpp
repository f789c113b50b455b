// The game watch against real processes: copies of the stand-in game, the
// real process walk as its finder, and its verdicts as they are told.

#include "app/flows/game_watch_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_win.h"
#include "install/game_process_win.h"
#include "support/install_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// Long enough for a loaded machine's Wine; every wait ends at its event.
constexpr DWORD kWaitMs = 60000;
// No look of its own during a case: the first look and the ends decide.
constexpr auto kNoPeriodicLook = std::chrono::hours(1);

// The verdicts as told, and an event for each.
class Verdicts {
 public:
  Verdicts() : told_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  GameWatch::Changed sink() {
    return [this](bool running) {
      std::lock_guard lock(mutex_);
      seen_.push_back(running);
      SetEvent(told_.get());
    };
  }
  // Waits until `count` verdicts have been told.
  bool waitFor(std::size_t count) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= count) return true;
      }
      if (WaitForSingleObject(told_.get(), kWaitMs) != WAIT_OBJECT_0) return false;
    }
  }
  std::vector<bool> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  win::KernelHandle told_;
  std::mutex mutex_;
  std::vector<bool> seen_;
};

// A copy of the stand-in game at one entry path, running until its own
// end event is set.
class GameCopy {
 public:
  GameCopy(const std::wstring& entry, const TempDir& dir, const wchar_t* name)
      : end_name_(std::wstring(L"Local\\KaldoGameWatchTest-") + name + L"-" + std::to_wstring(GetCurrentProcessId())),
        end_(CreateEventW(nullptr, TRUE, FALSE, end_name_.c_str())),
        report_(dir.sub(std::wstring(name) + L".txt")) {
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_END_EVENT", end_name_.c_str());
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report_.c_str());
    started_ = startProcess(entry, {}, StartOptions{0, {}, nullptr});
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_END_EVENT", nullptr);
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", nullptr);
  }
  ~GameCopy() { end(); }

  // It runs: its report is written once it runs its own code.
  [[nodiscard]] bool running() const {
    if (!started_.ok()) return false;
    const ULONGLONG deadline = GetTickCount64() + kWaitMs;
    while (!fileExists(report_)) {
      if (WaitForSingleObject(started_.process.get(), 10) == WAIT_OBJECT_0 || GetTickCount64() > deadline) return false;
    }
    return true;
  }
  // Ends it and waits for its end.
  bool end() {
    SetEvent(end_.get());
    return !started_.process || WaitForSingleObject(started_.process.get(), kWaitMs) == WAIT_OBJECT_0;
  }
  HANDLE process() const { return started_.process.get(); }

 private:
  std::wstring end_name_;
  win::KernelHandle end_;
  std::wstring report_;
  StartedProcess started_;
};

class GameWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirectories(dir_.sub(L"Game"));
    ASSERT_TRUE(copyFile(builtProgram(L"kaldo-test-game.exe"), entry_));
  }
  GameWatch::Finder finder() const {
    return [entry = entry_] { return findGameProcess(entry, GetCurrentProcessId()); };
  }
  static win::KernelHandle handleOf(HANDLE process) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return win::KernelHandle(copy);
  }

  TempDir dir_;
  std::wstring entry_ = dir_.sub(L"Game\\Kaldo.exe");
};

TEST_F(GameWatchTest, TheGameIsRunningUntilItsLastCopyEnds) {
  GameCopy first(entry_, dir_, L"first");
  GameCopy second(entry_, dir_, L"second");
  ASSERT_TRUE(first.running() && second.running());
  // The first look finds the first copy, every later one the second while
  // it runs: the watch waits on the first, and looks again when it ends.
  win::KernelHandle looked(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::mutex mutex;
  int looks = 0;
  const GameWatch::Finder finder = [&]() -> win::KernelHandle {
    std::lock_guard lock(mutex);
    ++looks;
    SetEvent(looked.get());
    if (looks == 1) return handleOf(first.process());
    if (WaitForSingleObject(second.process(), 0) == WAIT_TIMEOUT) return handleOf(second.process());
    return {};
  };
  const auto waitForLooks = [&](int count) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (looks >= count) return true;
      }
      if (WaitForSingleObject(looked.get(), kWaitMs) != WAIT_OBJECT_0) return false;
    }
  };
  Verdicts verdicts;
  GameWatch watch;
  ASSERT_TRUE(watch.start(finder, verdicts.sink(), kNoPeriodicLook));
  ASSERT_TRUE(verdicts.waitFor(1));

  // The first copy ends; the look after it finds the second: still running.
  ASSERT_TRUE(first.end());
  ASSERT_TRUE(waitForLooks(2));
  EXPECT_TRUE(watch.running());
  EXPECT_EQ(verdicts.seen(), std::vector<bool>{true});

  // The last one ends.
  ASSERT_TRUE(second.end());
  ASSERT_TRUE(verdicts.waitFor(2));
  EXPECT_EQ(verdicts.seen(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(watch.running());
  watch.stop();
}

TEST_F(GameWatchTest, AGameTheLauncherStartedIsWatchedAndOneGoneAtOnceHasRunAndEnded) {
  // The walk finds nothing here: what is told comes from the adoptions and
  // the adopted process's end alone.
  const GameWatch::Finder finds_nothing = [] { return win::KernelHandle(); };
  struct Case {
    const char* name;
    bool ended_before_adopted;
    std::vector<bool> adoptions;  // tell_again of each
    std::vector<bool> told_while_running;
  } cases[] = {
      {"adopted while it runs", false, {false}, {true}},
      {"adopted twice: no second word", false, {false, false}, {true}},
      {"asked again while it runs: told again", false, {false, true}, {true, true}},
      {"gone before it could be adopted", true, {false}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdicts verdicts;
    GameWatch watch;
    ASSERT_TRUE(watch.start(finds_nothing, verdicts.sink(), kNoPeriodicLook));
    GameCopy game(entry_, dir_, L"adopted");
    ASSERT_TRUE(game.running());
    if (c.ended_before_adopted) {
      ASSERT_TRUE(game.end());
    }
    for (bool tell_again : c.adoptions) {
      watch.adopt(c.ended_before_adopted ? win::KernelHandle() : handleOf(game.process()), tell_again);
    }
    ASSERT_TRUE(verdicts.waitFor(c.told_while_running.size()));
    EXPECT_EQ(verdicts.seen(), c.told_while_running);
    if (c.ended_before_adopted) continue;
    EXPECT_TRUE(watch.running());
    ASSERT_TRUE(game.end());
    ASSERT_TRUE(verdicts.waitFor(c.told_while_running.size() + 1));
    std::vector<bool> all = c.told_while_running;
    all.push_back(false);
    EXPECT_EQ(verdicts.seen(), all);
    EXPECT_FALSE(watch.running());
  }
}

TEST_F(GameWatchTest, StoppingDoesNotWaitForTheGameAndNothingIsToldAfterIt) {
  GameCopy game(entry_, dir_, L"long");
  ASSERT_TRUE(game.running());
  Verdicts verdicts;
  {
    GameWatch watch;
    ASSERT_TRUE(watch.start(finder(), verdicts.sink(), kNoPeriodicLook));
    ASSERT_TRUE(verdicts.waitFor(1));
    watch.stop();
    ASSERT_TRUE(game.end());
    watch.lookAgain();
  }
  EXPECT_EQ(verdicts.seen(), std::vector<bool>{true});
}

}  // namespace
}  // namespace kaldo::test
