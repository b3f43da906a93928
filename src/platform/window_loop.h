// A small event loop on a thread of its own that can own message windows: each window created
// through it has its posted messages dispatched on the loop's thread. Used where no toolkit event
// loop is at hand (tests, helper threads).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/window.h"

class WindowMessageLoop {
public:
  WindowMessageLoop();
  // Runs what is already queued, then ends the thread. Windows created through the loop should
  // be destroyed first; messages posted to them later stay queued until they are.
  ~WindowMessageLoop();
  WindowMessageLoop(const WindowMessageLoop&) = delete;
  WindowMessageLoop& operator=(const WindowMessageLoop&) = delete;

  // A window whose procedure runs on this loop's thread.
  HWND CreateWindow(WindowProcedure procedure);

  // Queues a task for the loop's thread. Returns false once the loop is stopping.
  bool Run(std::function<void()> task);

  // Waits until every task queued before the call has run. Must not be called on the loop thread.
  void Flush();

  std::thread::id ThreadId() const;

private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};
