#include "app/flows/game_watch.h"

#include <windows.h>

#include <thread>
#include <utility>

#include "base/unique_handle_win.h"

namespace kaldo {

struct GameWatch::Impl {
  win::KernelHandle stop_event;
  std::thread waiter;

  void stop() noexcept {
    if (!waiter.joinable()) return;
    SetEvent(stop_event.get());
    waiter.join();
    stop_event.reset();
  }
};

GameWatch::GameWatch() : impl_(std::make_unique<Impl>()) {}

GameWatch::~GameWatch() { stop(); }

void GameWatch::stop() noexcept { impl_->stop(); }

bool GameWatch::watch(std::uint32_t process_id, std::function<void()> on_ended) {
  impl_->stop();
  win::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, process_id));
  if (!process) return false;
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
  win::KernelHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) return false;
  const HANDLE stop_handle = stop_event.get();
  try {
    impl_->waiter = std::thread([process = std::move(process), stop_handle, on_ended = std::move(on_ended)] {
      const HANDLE both[2] = {process.get(), stop_handle};
      // Ended by the process or by stop(), whichever comes first.
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 && on_ended) on_ended();
    });
  } catch (...) {
    return false;
  }
  impl_->stop_event = std::move(stop_event);
  return true;
}

}  // namespace kaldo
