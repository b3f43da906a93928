#include "platform/window_loop.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

struct WindowMessageLoop::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread::id threadId;
};

WindowMessageLoop::WindowMessageLoop() : state_(std::make_shared<State>()) {
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread([state = state_, &started] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->threadId = std::this_thread::get_id();
    }
    started.set_value();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty())
          return;  // stopping and drained
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
      }
      task();
    }
  });
  ready.wait();
}

WindowMessageLoop::~WindowMessageLoop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

bool WindowMessageLoop::Run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping)
      return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

HWND WindowMessageLoop::CreateWindow(WindowProcedure procedure) {
  // The wake holds the loop's state, not the loop, so a post after the loop is gone is harmless.
  std::weak_ptr<State> weak = state_;
  return CreateMessageWindow(std::move(procedure), [weak](HWND window) {
    std::shared_ptr<State> state = weak.lock();
    if (!state)
      return;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopping)
        return;
      state->tasks.emplace_back([window] { DispatchPostedMessage(window); });
    }
    state->wake.notify_one();
  });
}

void WindowMessageLoop::Flush() {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  if (Run([&done] { done.set_value(); }))
    finished.wait();
}

std::thread::id WindowMessageLoop::ThreadId() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threadId;
}
